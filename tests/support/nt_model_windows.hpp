// A model of NT file systems, in memory, in place of the system calls that the Windows host's
// file operations make (host/nt_calls_windows.hpp), so that the host's decisions meet what
// Windows does where no Windows machine can be had and wine does otherwise.
//
// What may go in this file and in nt_model_windows.cpp and nt_model_calls_windows.cpp: what NT and
// its file systems do with those calls as Microsoft documents it (deletion, sharing, attributes,
// ids, links, listings, relative opens), and, where Microsoft leaves it open, a setting of a
// Personality. No decision of the host's. Paths of the model are relative to the volume's root,
// parted by '\', and the volume opens by path as "M:\" followed by them.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "host/nt_calls_windows.hpp"

namespace ntmodel {

// What one file system, under one system, accepts: each refusal is the status it answers with,
// 0 where it accepts.
struct Personality {
  std::string name;
  std::wstring filesystem;  // as FileFsAttributeInformation names it
  bool hard_links = true;
  NTSTATUS disposition_ex = 0;  // FileDispositionInformationEx
  // Whether FILE_DISPOSITION_IGNORE_READONLY_ATTRIBUTE is known (Windows 10 1809 and later);
  // where it is not, the flag is taken as absent (inferred) and a read-only file is refused.
  bool ignore_read_only_flag = true;
  NTSTATUS links_class = 0;  // FileHardLinkInformation
  NTSTATUS id_class = 0;     // FileIdInformation
  NTSTATUS open_by_id = 0;   // FILE_OPEN_BY_FILE_ID
  NTSTATUS name_class = 0;   // FileNormalizedNameInformation
  // The volume's 64-bit serial (FileIdInformation), apart from the 32-bit one of
  // FileFsVolumeInformation where the file system has its own.
  std::uint64_t serial64 = 0x1234'5678'4D4F'4445;
  // What its 64-bit file ids are: unique and never reused (NTFS), made of the directory and the
  // slot of the entry, so reused after a deletion (FAT, exFAT), all ones ("cannot be
  // established") or the file's place in its directory's table, which files of other
  // directories share (ReFS), none at all (0: an SMB share).
  enum class Ids : std::uint8_t { unique, directory_slot, all_ones, duplicated, none } ids;
  // Whether its 128-bit ids (FileIdInformation, FileIdExtdDirectoryInformation) are its own
  // (ReFS) rather than the 64-bit ones widened.
  bool own_128_bit_ids = false;
  std::map<ULONG, NTSTATUS> refused_listings;  // by class of NtQueryDirectoryFile
  // Relative opens resolved again by path from the root, as an SMB server does with a create
  // that holds a path relative to the share (inferred from MS-SMB2 2.2.13).
  bool resolves_by_path = false;
  bool sorted_listings = true;  // NTFS sorts by name; FAT lists in the order written

  // Whether a read-only file goes by the deletion with POSIX semantics, the attribute ignored.
  bool posix_deletion() const { return disposition_ex == 0 && ignore_read_only_flag; }
};

// NTFS on Windows 10 1809 and later, on 1709 to 1803, on Windows 7; FAT32; exFAT; ReFS with
// 64-bit ids all ones, and with 64-bit ids that files of other directories share, both with hard
// links; SMB shares: without ids, of a Windows server on NTFS, of a server on ReFS that speaks
// SMB 3.0, and of one that lists 128-bit ids but refuses FileIdInformation.
std::vector<Personality> personalities();
void PrintTo(const Personality& personality, std::ostream* out);

class Volume final : public host::nt::Calls {
 public:
  explicit Volume(Personality personality);
  ~Volume() override;
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  const Personality& personality() const { return personality_; }

  // --- Building -------------------------------------------------------------------------------
  void mkdir(const std::wstring& path);
  void file(const std::wstring& path, ULONG attributes = FILE_ATTRIBUTE_ARCHIVE,
            ULONG reparse_tag = 0);
  // Another name for an existing file (where hard links exist).
  void link(const std::wstring& existing, const std::wstring& path);
  // A junction (a name surrogate) at `path` to the directory `target`.
  void junction(const std::wstring& path, const std::wstring& target);
  // Makes listings of the class refused with `status`.
  void refuse_listing(ULONG information_class, NTSTATUS status);
  // Moves `from` to `to`, as another program or client does.
  void rename(const std::wstring& from, const std::wstring& to);

  // --- Looking -------------------------------------------------------------------------------
  bool exists(const std::wstring& path) const;
  ULONG attributes(const std::wstring& path) const;
  // How many times anything changed the file's attributes or times.
  int changes(const std::wstring& path) const;
  // Whether any handle was ever opened to anything at or below `path` (through any name).
  bool ever_opened_below(const std::wstring& path) const;
  // Whether the host ever listed what `path` names itself (a link, not what it leads to).
  bool ever_listed(const std::wstring& path) const;
  // Whether anything at or below `path` was ever changed.
  bool ever_changed_below(const std::wstring& path) const;
  // How many times the attributes of any file but the one at `path` changed.
  int changes_of_others(const std::wstring& path) const;
  // How many handles of the host's are open.
  int open_handles() const;

  // --- Another program -----------------------------------------------------------------------
  // Opens `path` with the access and share mode given (an indexer, a scanner, an editor; a
  // temporary file that goes when it is closed); 0 on failure, else what release() takes.
  HANDLE hold(const std::wstring& path, ACCESS_MASK access, ULONG share,
              bool delete_on_close = false);
  void release(HANDLE held);
  // Lets the host use a held handle as its own, as one it inherited (a redirected stream).
  void hand_over(HANDLE held);

  // Called once, without the model's lock, when the first part of a listing of `path` (a
  // directory) has been handed over (a small directory's whole listing): the moment between a
  // listing and the opens that follow it.
  void after_listing(const std::wstring& path, std::function<void()> action);
  // Called once, without the lock, right after the host's directory `path` is opened.
  void after_open(const std::wstring& path, std::function<void()> action);
  // Called once, without the lock, right after the host closes a handle to `path` whose
  // disposition it set.
  void after_deletion(const std::wstring& path, std::function<void()> action);

  // --- The calls -----------------------------------------------------------------------------
  DWORD open_path(const std::wstring& path, ACCESS_MASK access, ULONG share, HANDLE& out) override;
  NTSTATUS open(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG options,
                HANDLE& out) override;
  NTSTATUS query(HANDLE file, void* buffer, ULONG length, ULONG information_class) override;
  NTSTATUS set(HANDLE file, const void* buffer, ULONG length, ULONG information_class) override;
  NTSTATUS query_volume(HANDLE file, void* buffer, ULONG length,
                        FS_INFORMATION_CLASS information_class) override;
  NTSTATUS query_directory(HANDLE dir, void* buffer, ULONG length, ULONG information_class,
                           bool restart, std::size_t& returned) override;
  NTSTATUS close(HANDLE handle) override;

  struct Node;
  struct Open;

 private:
  NTSTATUS open_node(const std::shared_ptr<Node>& node, const std::wstring& path,
                     ACCESS_MASK access, ULONG share, ULONG options, bool by_host, HANDLE& out);
  Open* host_open(HANDLE handle, bool closing = false);
  std::shared_ptr<Node> resolve(const std::wstring& path, bool follow_last) const;
  std::shared_ptr<Node> parent_of(const std::wstring& path, std::wstring& last) const;
  void add_link(const std::shared_ptr<Node>& dir, const std::wstring& name,
                const std::shared_ptr<Node>& node);
  void remove_link(Node& node, const Node* parent, const std::wstring& name);
  void closed(const std::shared_ptr<Open>& open);
  std::uint64_t id64(const Node& node) const;
  host::nt::FileId128 id128(const Node& node) const;
  void touch(Node& node);
  std::wstring path_of(const Node& node) const;
  void run_hook(std::map<std::wstring, std::function<void()>>& hooks, const std::wstring& path,
                std::unique_lock<std::recursive_mutex>& lock);

  Personality personality_;
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<Node> root_;
  std::map<std::uintptr_t, std::shared_ptr<Open>> opens_;
  std::uintptr_t next_handle_ = 0x10000;
  std::uint64_t next_record_ = 16;
  std::map<std::wstring, std::function<void()>> after_listing_;
  std::map<std::wstring, std::function<void()>> after_open_;
  std::map<std::wstring, std::function<void()>> after_deletion_;
};

struct Volume::Node {
  bool directory = false;
  ULONG attributes = 0;
  ULONG reparse_tag = 0;
  std::wstring target;  // a junction's
  std::map<std::wstring, std::shared_ptr<Node>> children;
  std::vector<std::wstring> written;  // the children's names in the order written
  std::vector<bool> slots;            // FAT: the directory's entry slots in use
  struct Link {
    Node* parent = nullptr;
    std::wstring name;
    bool pending = false;  // delete pending (FSA: the link's delete flag)
  };
  std::vector<Link> links;
  std::uint64_t record = 0;
  std::uint64_t table = 0;       // ReFS: the directory whose table it was made in
  std::uint64_t table_slot = 0;  // and its place there
  std::size_t slot = 0;
  int changes = 0;
  bool opened = false;
  bool listed = false;
  bool changed = false;

  Link* link_in(const Node* parent, const std::wstring& name) {
    for (Link& link : links) {
      if (link.parent == parent && link.name == name) return &link;
    }
    return nullptr;
  }
  ULONG live_links() const {
    return static_cast<ULONG>(
        std::count_if(links.begin(), links.end(), [](const Link& l) { return !l.pending; }));
  }
};

// What a handle holds.
struct Volume::Open {
  std::shared_ptr<Node> node;
  std::wstring path;  // the path it was opened by
  Node* parent = nullptr;
  std::wstring name;  // the link it was opened through (none when opened by id or the root)
  ACCESS_MASK access = 0;
  ULONG share = 0;
  bool by_host = true;
  bool inherited = false;  // held by another program, used by the host too
  bool delete_on_close = false;
  enum class Disposition : std::uint8_t { none, classic, posix } disposition = Disposition::none;
  std::vector<std::pair<std::wstring, std::shared_ptr<Node>>> listing;
  std::size_t next = 0;
  bool listed = false;
};

// The volume serial number that the model's volumes answer with.
constexpr ULONG kVolumeSerial = 0x4D4F4445;

}  // namespace ntmodel
