// An in-memory file system for tests: a small file tree whose every operation can be made to
// fail, so that the walk and the cleaning step can be tested without a disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/file_system.hpp"
#include "host/streams.hpp"
#include "support/fake_record.hpp"

namespace fake {

class FileSystem : public host::FileSystem {
 public:
  struct Node {
    std::string name;
    std::uint32_t mode = 0;
    host::EntryType listed_type = host::EntryType::unknown;  // what a directory listing says
    std::string link_target;                                 // for a symbolic link
    std::string filesystem = "ext4";                         // for a directory: its file system
    std::uint64_t dev = 0;                        // its volume, as its parent's when made
    std::vector<std::shared_ptr<Node>> children;  // listing order
    std::uint64_t ino = 0;
  };

  explicit FileSystem(Record& record);

  // --- Building the tree. Paths are absolute ("/a/b") or relative to the root. ---------------
  Node& mkdir(const std::string& path, std::uint32_t perms = 0755);
  Node& file(const std::string& path, std::uint32_t perms = 0644);
  Node& symlink(const std::string& path, const std::string& target);
  Node* find(const std::string& path);  // without following a final link; nullptr if absent
  bool exists(const std::string& path) { return find(path) != nullptr; }
  void remove(const std::string& path);
  // Sets the file system of a directory and of every directory made below it later.
  void set_filesystem(const std::string& path, const std::string& name);
  // What a standard stream that writes to the file `path` of the tree is (Streams::stream_target),
  // with its volume or, where `volume_known` is false, without.
  host::StreamTarget target_of(const std::string& path, bool volume_known = true);

  // --- Faults --------------------------------------------------------------------------------
  // See Record::fail.
  void fail(const std::string& operation, const std::string& name, int code, int times = -1) {
    record_.fail(operation, name, code, times);
  }
  // Makes every read_directory of the directory `name` hand over its first `entries` entries
  // ("." and ".." count), or all where it has fewer, and then fail with `code`.
  void fail_listing_after(const std::string& name, std::size_t entries, int code);
  // The locale's upper-casing; ASCII by default.
  std::function<unsigned char(unsigned char)> to_upper;
  // Lists every directory's entries with this type instead of the node's own (e.g. unknown).
  bool listing_types_unknown = false;
  // Takes an entry whose node has another id than the one its listing gave as gone (kNoEntry),
  // as a host whose listings' ids can be trusted does (see host::EntryName).
  bool compares_listed_ids = false;
  // What deletes_read_only_files() answers.
  bool deletes_read_only = false;
  // Counts a deletion of a name that is not there as made, as the POSIX host does (its deletion
  // itself answers "no such file": see host::FileSystem::remove_at).
  bool missing_removal_is_made = false;

  // What listing_pace() answers: what a listing, and so a deletion, takes without waiting.
  host::ListingPace pace;

  // --- Paths ---------------------------------------------------------------------------------
  // The path rules the host answers with; the fake's own paths then split at '\\' too where
  // they say so.
  host::PathRules paths = host::kPosixPaths;
  // What implied_full_path() answers for a path ("" for any other).
  std::map<std::string, std::string> implied_full_paths;

  // --- Descriptors ---------------------------------------------------------------------------
  int open_descriptors() const;
  int most_open_descriptors = 0;  // the most descriptors open at once so far
  // Openings fail with kTooManyOpenFiles while this many descriptors are open.
  int descriptor_limit = 1 << 20;
  // Gives out the lowest free descriptor, as POSIX does, rather than a new one each time: a
  // descriptor kept after its directory was closed then names another directory.
  bool reuses_descriptors = false;

  // host::FileSystem
  int implied_full_path(const char* path, std::string& out) override;
  host::PathRules path_rules() const override { return paths; }
  int open_directory(const char* path) override;
  int open_directory_at(int dir, host::EntryName entry) override;
  int read_directory(int dir, host::EntrySink& sink) override;
  int filesystem_name(int dir, char* buffer, std::size_t size) override;
  int close(int dir) override;
  int duplicate_directory(int dir) override;
  host::ListingPace listing_pace() const override { return pace; }
  int status(const char* path, host::Status& out) override;
  int status_of(int dir, host::Status& out) override;
  int status_at(int dir, host::EntryName entry, host::Status& out) override;
  int make_writable_at(int dir, host::EntryName entry, std::uint32_t& previous) override;
  int restore_attributes_at(int dir, host::EntryName entry, std::uint32_t previous) override;
  int remove_at(int dir, host::EntryName entry) override;
  bool deletes_read_only_files() const override { return deletes_read_only; }
  void upper_case(unsigned char* bytes, std::size_t count) override;

 private:
  std::vector<std::string> split(const std::string& path) const;
  std::shared_ptr<Node> resolve(const std::string& path, bool follow_last);
  static std::shared_ptr<Node> child(const Node& dir, const std::string& name);
  std::shared_ptr<Node> parent_of(const std::string& path, std::string& last);
  Node& add(const std::string& path, std::uint32_t mode, host::EntryType type);
  int open_node(std::shared_ptr<Node> node);
  Node* directory(int fd);
  std::shared_ptr<Node> listed(int dir, host::EntryName entry);
  static void fill(const Node& node, host::Status& out);

  Record& record_;
  std::shared_ptr<Node> root_;
  std::map<int, std::shared_ptr<Node>> open_;
  struct ListingFault {
    std::size_t entries;
    int code;
  };
  std::map<std::string, ListingFault> listing_faults_;  // by directory name
  static constexpr int kFirstDescriptor = 10;
  int next_fd_ = kFirstDescriptor;
  std::uint64_t next_ino_ = 1;
};

}  // namespace fake
