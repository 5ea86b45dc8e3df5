// The Windows host's file operations over a model of NT file systems (tests/support/
// nt_model_windows.hpp), on every file system that the model knows: what only real Windows
// shows, and wine does not (the deletion with POSIX semantics, a deletion left pending, the id
// sentinels, refused classes, relative opens resolved again by path).
#include "host/files_windows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "command.hpp"
#include "host/utf16.hpp"
#include "support/fake_process.hpp"
#include "support/fake_record.hpp"
#include "support/fake_streams.hpp"
#include "support/nt_model_windows.hpp"

namespace host::nt {
namespace {

using ntmodel::Personality;
using ntmodel::Volume;

// The fakes' standard streams, but for the report's file, whose identity the file operations over
// the model tell.
class ReportStreams final : public fake::Streams {
 public:
  ReportStreams(fake::Record& record, fake::Signals& signals, Files& files)
      : Streams(record, signals), files_(files) {}

  // The file that standard output writes to, held open as the shell that redirected it does.
  HANDLE report = nullptr;

  int stream_target(int fd, StreamTarget& out) override {
    out = StreamTarget{};
    if (fd != kStdout || report == nullptr) return 0;
    return files_.stream_identity(report, out);
  }

 private:
  Files& files_;
};

// The host's real file system over the model, and the fakes' console and process.
struct ModelHost {
  explicit ModelHost(Volume& volume) : files(volume) {}
  System system() { return {files, streams, threads, process}; }

  windows::WindowsFileSystem files;
  fake::Record record;
  fake::Signals signals;
  ReportStreams streams{record, signals, files.files()};
  fake::Threads threads;
  fake::Process process{record, signals};
};

struct Outcome {
  std::string output;
  int status = 0;
};

Outcome clean(Volume& volume, HANDLE report = nullptr) {
  ModelHost host(volume);
  host.streams.report = report;
  host.streams.input = "yes\n";
  const char* const argv[] = {"morvante", "M:\\top"};
  Outcome run;
  run.status = command::run(2, argv, host.system());
  run.output = host.streams.output + host.streams.errors;
  EXPECT_EQ(volume.open_handles(), 0) << "every handle of the host's is closed";
  return run;
}

bool says(const Outcome& run, const std::string& what, const std::string& name) {
  return run.output.find(what + "M:\\top/" + name + "\r\n") != std::string::npos;
}
const std::string kDeleted = "Deleted:  ";
const std::string kNotDeleted = "Could not delete:\t";

// --- The cleaning command's cases, on every file system ------------------------------------------

struct Case {
  std::string name;
  std::function<void(Volume&)> test;
};
void PrintTo(const Case& test, std::ostream* out) {
  *out << test.name;
}

void plain_file(Volume& volume) {
  volume.mkdir(L"top");
  volume.file(L"top\\a.tmp");
  volume.file(L"top\\keep.txt");
  const Outcome run = clean(volume);
  EXPECT_TRUE(says(run, kDeleted, "a.tmp")) << run.output;
  EXPECT_FALSE(volume.exists(L"top\\a.tmp"));
  EXPECT_TRUE(volume.exists(L"top\\keep.txt"));
}

// The attribute belongs to the file: another name of it outside the tree keeps it, and the
// settable bits only are ever written (SPARSE is the file system's). Where the deletion ignores
// the attribute nothing is written at all; elsewhere the other name gets it back through an open
// by the file's id, which where 64-bit ids are not unique (ReFS) may reach another file: such a
// file is not deleted, and no other file is ever changed.
void read_only_file_with_a_link_outside(Volume& volume) {
  const ULONG attributes =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE;
  volume.mkdir(L"top");
  volume.mkdir(L"outside");
  volume.file(L"top\\ro.tmp", attributes);
  const Personality& personality = volume.personality();
  const bool links = personality.hard_links;
  if (links) volume.link(L"top\\ro.tmp", L"outside\\ro.lnk");
  const Outcome run = clean(volume);
  const bool deletable =
      !links || personality.posix_deletion() || personality.ids == Personality::Ids::unique;
  EXPECT_TRUE(says(run, deletable ? kDeleted : kNotDeleted, "ro.tmp")) << run.output;
  EXPECT_EQ(volume.exists(L"top\\ro.tmp"), !deletable);
  if (links) {
    EXPECT_EQ(volume.attributes(L"outside\\ro.lnk"), attributes);
    if (personality.posix_deletion()) {
      EXPECT_EQ(volume.changes(L"outside\\ro.lnk"), 0);
    }
  }
  EXPECT_EQ(volume.changes_of_others(links ? L"outside\\ro.lnk" : L"top\\ro.tmp"), 0);
}

// A read-only cloud file (a placeholder, whose recall attribute only the kernel sets): the
// attributes written carry only the bits that may be set.
void read_only_cloud_placeholder(Volume& volume) {
  constexpr ULONG kRecallOnDataAccess = 0x00400000;
  constexpr ULONG kCloudTag = 0x9000001A;  // not a name surrogate: the file itself
  volume.mkdir(L"top");
  volume.file(L"top\\cloud.tmp",
              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT | kRecallOnDataAccess,
              kCloudTag);
  const Outcome run = clean(volume);
  EXPECT_TRUE(says(run, kDeleted, "cloud.tmp")) << run.output;
  EXPECT_FALSE(volume.exists(L"top\\cloud.tmp"));
}

// Held by another program without leave to delete: busy, and untouched.
void busy_file(Volume& volume) {
  const ULONG attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
  volume.mkdir(L"top");
  volume.file(L"top\\busy.tmp", attributes);
  const HANDLE editor =
      volume.hold(L"top\\busy.tmp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(editor, nullptr);
  const Outcome run = clean(volume);
  EXPECT_TRUE(says(run, kNotDeleted, "busy.tmp")) << run.output;
  EXPECT_TRUE(volume.exists(L"top\\busy.tmp"));
  EXPECT_EQ(volume.attributes(L"top\\busy.tmp"), attributes);
  EXPECT_EQ(volume.changes(L"top\\busy.tmp"), 0);
  volume.release(editor);
}

// Held by another program that lets others delete it (an indexer, a scanner): "Deleted:" only
// once the name is gone, never no line at all, and nothing left to go later behind the report.
// The deletion with POSIX semantics takes the name at once, where the file system has it.
void file_held_with_delete_sharing(Volume& volume) {
  volume.mkdir(L"top");
  volume.file(L"top\\held.tmp");
  const HANDLE scanner = volume.hold(L"top\\held.tmp", GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(scanner, nullptr);
  const Outcome run = clean(volume);
  const bool deleted = says(run, kDeleted, "held.tmp");
  EXPECT_TRUE(deleted || says(run, kNotDeleted, "held.tmp")) << run.output;
  if (volume.personality().disposition_ex == 0) {
    EXPECT_TRUE(deleted) << run.output;
  }
  if (deleted) {
    EXPECT_FALSE(volume.exists(L"top\\held.tmp")) << "gone while it is still held";
  }
  volume.release(scanner);
  EXPECT_EQ(volume.exists(L"top\\held.tmp"), !deleted) << run.output;
}

// Held by another program for its attributes only, which no share mode keeps from a deletion
// (MS-FSA 2.1.5.1.2.2) and which cannot cancel it: a deletion that waits for that program is
// reported done, and the file goes when that program closes it.
void file_held_for_its_attributes(Volume& volume) {
  volume.mkdir(L"top");
  volume.file(L"top\\held.tmp");
  const HANDLE reader = volume.hold(L"top\\held.tmp", FILE_READ_ATTRIBUTES, 0);
  ASSERT_NE(reader, nullptr);
  const Outcome run = clean(volume);
  EXPECT_TRUE(says(run, kDeleted, "held.tmp")) << run.output;
  volume.release(reader);
  EXPECT_FALSE(volume.exists(L"top\\held.tmp"));
}

// Another program's temporary file, opened to be deleted when it closes it, sharing everything:
// a line for it, "Deleted:" only once its name is gone, and gone once that program closes it.
void temporary_file_of_another_program(Volume& volume) {
  volume.mkdir(L"top");
  volume.file(L"top\\~scratch.dat");
  const HANDLE owner = volume.hold(L"top\\~scratch.dat", GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   /*delete_on_close=*/true);
  ASSERT_NE(owner, nullptr);
  const Outcome run = clean(volume);
  const bool deleted = says(run, kDeleted, "~scratch.dat");
  EXPECT_TRUE(deleted || says(run, kNotDeleted, "~scratch.dat")) << run.output;
  if (deleted) {
    EXPECT_FALSE(volume.exists(L"top\\~scratch.dat")) << "gone while it is still held";
  }
  volume.release(owner);
  EXPECT_FALSE(volume.exists(L"top\\~scratch.dat"));
}

// The file that receives the report, held as Git Bash's shell holds it (sharing everything), is
// never deleted, and no other file is taken for it; where the volume tells no id at all the run
// stops before the walk.
void report_file_kept(Volume& volume) {
  volume.mkdir(L"top");
  volume.file(L"top\\report.tmp");
  volume.file(L"top\\other.tmp");
  const HANDLE shell = volume.hold(L"top\\report.tmp", GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(shell, nullptr);
  volume.hand_over(shell);
  const Outcome run = clean(volume, shell);
  EXPECT_TRUE(volume.exists(L"top\\report.tmp"));
  const Personality& personality = volume.personality();
  const bool tells_no_id =
      personality.ids == Personality::Ids::none ||
      (personality.id_class != 0 && personality.ids == Personality::Ids::all_ones);
  if (tells_no_id) {
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("morvante: standard output: "), std::string::npos) << run.output;
    EXPECT_TRUE(volume.exists(L"top\\other.tmp"));
  } else {
    EXPECT_TRUE(says(run, kNotDeleted, "report.tmp")) << run.output;
    EXPECT_TRUE(says(run, kDeleted, "other.tmp")) << run.output;
    EXPECT_FALSE(volume.exists(L"top\\other.tmp"));
  }
  volume.release(shell);
}

// Another program or client swaps a directory for a junction to a directory outside the tree
// between the listing that named it and its opening.
void directory_swapped_for_a_junction(Volume& volume) {
  volume.mkdir(L"top");
  volume.mkdir(L"top\\sub");
  volume.file(L"top\\sub\\x.tmp");
  volume.mkdir(L"outside");
  volume.file(L"outside\\x.tmp");
  volume.mkdir(L"elsewhere");
  volume.after_listing(L"top", [&] {
    volume.rename(L"top\\sub", L"elsewhere\\sub");
    volume.junction(L"top\\sub", L"outside");
  });
  clean(volume);
  EXPECT_TRUE(volume.exists(L"outside\\x.tmp"));
  EXPECT_FALSE(volume.ever_opened_below(L"outside"));
  EXPECT_FALSE(volume.ever_changed_below(L"outside"));
  EXPECT_FALSE(volume.ever_listed(L"top\\sub")) << "the junction itself is not entered either";
}

// Another client swaps the start directory itself for a junction to a directory outside the tree
// after its listing, where a file and a subdirectory have the same names, and the same places in
// their directories, as those listed: on a share, whose server resolves each opening by its path
// again, they would be reached instead. Nothing outside is ever changed.
void start_directory_swapped_for_a_junction(Volume& volume) {
  for (const std::wstring dir : {L"top", L"outside"}) {
    volume.mkdir(dir);
    volume.file(dir + L"\\x.tmp");
    volume.mkdir(dir + L"\\sub");
    volume.file(dir + L"\\sub\\y.tmp");
  }
  volume.after_listing(L"top", [&] {
    volume.rename(L"top", L"elsewhere");
    volume.junction(L"top", L"outside");
  });
  const Outcome run = clean(volume);
  EXPECT_TRUE(volume.exists(L"outside\\x.tmp")) << run.output;
  EXPECT_TRUE(volume.exists(L"outside\\sub\\y.tmp")) << run.output;
  EXPECT_FALSE(volume.ever_changed_below(L"outside")) << run.output;
}

// A link to a directory named like a scratch file is neither deleted nor reported, and what it
// leads to is left alone; a link to a file is deleted itself.
void links_named_like_scratch_files(Volume& volume) {
  volume.mkdir(L"top");
  volume.mkdir(L"outside");
  volume.file(L"outside\\a.tmp");
  volume.junction(L"top\\junction.tmp", L"outside");
  volume.file(L"top\\link.tmp", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE,
              IO_REPARSE_TAG_SYMLINK);
  const Outcome run = clean(volume);
  EXPECT_EQ(run.output.find("junction.tmp"), std::string::npos) << run.output;
  EXPECT_TRUE(volume.exists(L"top\\junction.tmp"));
  EXPECT_TRUE(says(run, kDeleted, "link.tmp")) << run.output;
  EXPECT_FALSE(volume.exists(L"top\\link.tmp"));
  EXPECT_FALSE(volume.ever_opened_below(L"outside"));
}

// Another client moves the directory away right after a file of it was deleted: the name is
// gone, and the deletion gets its line, on a share too, where the directory's path is then not
// found.
void directory_moved_away_after_a_deletion(Volume& volume) {
  volume.mkdir(L"top");
  volume.file(L"top\\a.tmp");
  volume.mkdir(L"elsewhere");
  volume.after_deletion(L"top\\a.tmp", [&] { volume.rename(L"top", L"elsewhere\\top"); });
  const Outcome run = clean(volume);
  EXPECT_TRUE(says(run, kDeleted, "a.tmp")) << run.output;
  EXPECT_FALSE(volume.exists(L"elsewhere\\top\\a.tmp"));
}

// A file system that refuses the listing's classes with ids: the next class lists the
// directory whole.
void listing_class_refused(Volume& volume) {
  volume.refuse_listing(kFileIdExtdDirectoryInformation, kStatusInvalidParameter);
  volume.refuse_listing(kFileIdBothDirectoryInformation, kStatusInvalidParameter);
  volume.mkdir(L"top");
  volume.mkdir(L"top\\sub");
  const std::vector<std::wstring> names = {L"top\\a.tmp", L"top\\b.old", L"top\\sub\\c.chk",
                                           L"top\\~d.txt"};
  for (const auto& name : names) volume.file(name);
  volume.file(L"top\\keep.txt");
  const Outcome run = clean(volume);
  // Without ids in its listings, only the name of what it opened tells a file system whether it
  // reached the file listed; where it does not tell that either, nothing is deleted.
  const bool tells = volume.personality().name_class == 0;
  for (const auto& name : names) EXPECT_EQ(volume.exists(name), !tells) << run.output;
  EXPECT_TRUE(says(run, tells ? kDeleted : kNotDeleted, "sub/c.chk")) << run.output;
  EXPECT_TRUE(volume.exists(L"top\\keep.txt"));
}

const Case kCases[] = {
    {"PlainFile", plain_file},
    {"ReadOnlyFileWithALinkOutside", read_only_file_with_a_link_outside},
    {"ReadOnlyCloudPlaceholder", read_only_cloud_placeholder},
    {"BusyFile", busy_file},
    {"FileHeldWithDeleteSharing", file_held_with_delete_sharing},
    {"FileHeldForItsAttributes", file_held_for_its_attributes},
    {"TemporaryFileOfAnotherProgram", temporary_file_of_another_program},
    {"ReportFileKept", report_file_kept},
    {"DirectorySwappedForAJunction", directory_swapped_for_a_junction},
    {"StartDirectorySwappedForAJunction", start_directory_swapped_for_a_junction},
    {"LinksNamedLikeScratchFiles", links_named_like_scratch_files},
    {"DirectoryMovedAwayAfterADeletion", directory_moved_away_after_a_deletion},
    {"ListingClassRefused", listing_class_refused},
};

class CleaningOnEveryFileSystem : public ::testing::TestWithParam<std::tuple<Personality, Case>> {};

TEST_P(CleaningOnEveryFileSystem, Case) {
  Volume volume(std::get<0>(GetParam()));
  std::get<1>(GetParam()).test(volume);
}

std::string case_name(const ::testing::TestParamInfo<CleaningOnEveryFileSystem::ParamType>& test) {
  return std::get<0>(test.param).name + "_" + std::get<1>(test.param).name;
}

INSTANTIATE_TEST_SUITE_P(Model, CleaningOnEveryFileSystem,
                         ::testing::Combine(::testing::ValuesIn(ntmodel::personalities()),
                                            ::testing::ValuesIn(kCases)),
                         case_name);

// --- What only some file systems take ------------------------------------------------------------

Personality named(const std::string& name) {
  for (const Personality& personality : ntmodel::personalities()) {
    if (personality.name == name) return personality;
  }
  ADD_FAILURE() << "no personality " << name;
  return {};
}

// A share that tells neither ids nor the name of what it opened cannot tell a listed file from
// one that another client has swapped in since: nothing is deleted or changed there, and every
// file tried gets its line.
TEST(ShareThatTellsNothing, DeletesNothingAndSaysSo) {
  Personality share = named("SMB_share_without_ids");
  share.name_class = kStatusNotSupported;
  Volume volume(share);
  volume.mkdir(L"top");
  volume.mkdir(L"top\\sub");
  volume.file(L"top\\a.tmp", FILE_ATTRIBUTE_READONLY);
  volume.file(L"top\\sub\\b.tmp");
  const Outcome run = clean(volume);
  EXPECT_TRUE(says(run, kNotDeleted, "a.tmp")) << run.output;
  EXPECT_TRUE(says(run, kNotDeleted, "sub/b.tmp")) << run.output;
  EXPECT_TRUE(volume.exists(L"top\\a.tmp"));
  EXPECT_TRUE(volume.exists(L"top\\sub\\b.tmp"));
  EXPECT_EQ(volume.changes_of_others(L"top"), 0);
}

// A share of SMB 3.0 (no FileNormalizedNameInformation before 3.1.1) whose server tells ids and
// the links of a file (FindFirstFileNameW's table: SMB 3.0, yes) but whose listings carry no
// ids, where another client swaps the start directory for a junction after its listing: its
// subdirectory, opened again by path, is found elsewhere, and the links class tells that its
// parent is not the directory listed.
TEST(ParentCheck, KeepsTheWalkOutOfADirectoryFoundElsewhere) {
  Personality share{.name = "SMB_3_0_share_with_links",
                    .filesystem = L"NTFS",
                    .hard_links = false,
                    .disposition_ex = kStatusInvalidParameter,
                    .name_class = kStatusNotSupported,
                    .ids = Personality::Ids::unique,
                    .resolves_by_path = true};
  share.refused_listings[kFileIdExtdDirectoryInformation] = kStatusInvalidLevel;
  share.refused_listings[kFileIdBothDirectoryInformation] = kStatusInvalidLevel;
  Volume volume(share);
  volume.mkdir(L"top");
  volume.mkdir(L"top\\sub");
  volume.file(L"top\\sub\\x.tmp");
  volume.mkdir(L"outside");
  volume.mkdir(L"outside\\sub");
  volume.file(L"outside\\sub\\x.tmp");
  volume.after_listing(L"top", [&] {
    volume.rename(L"top", L"elsewhere");
    volume.junction(L"top", L"outside");
  });
  clean(volume);
  EXPECT_TRUE(volume.exists(L"outside\\sub\\x.tmp"));
  EXPECT_FALSE(volume.ever_changed_below(L"outside"));
  EXPECT_FALSE(volume.ever_listed(L"outside\\sub")) << "the walk does not go there at all";
}

// A read-only file with other links, deleted the classic way, gets its attribute back through an
// open by its id after the deletion; where that open is refused (asked before), it is not deleted.
TEST(ClassicDeletion, KeepsAReadOnlyFileWithOtherLinksThatCannotBeOpenedByItsId) {
  Personality older = named("NTFS_Windows7");
  older.open_by_id = kStatusAccessDenied;
  Volume volume(older);
  const ULONG attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
  volume.mkdir(L"top");
  volume.mkdir(L"outside");
  volume.file(L"top\\ro.tmp", attributes);
  volume.link(L"top\\ro.tmp", L"outside\\ro.lnk");
  const Outcome run = clean(volume);
  EXPECT_TRUE(says(run, kNotDeleted, "ro.tmp")) << run.output;
  EXPECT_TRUE(volume.exists(L"top\\ro.tmp"));
  EXPECT_EQ(volume.attributes(L"outside\\ro.lnk"), attributes);
  EXPECT_EQ(volume.changes(L"outside\\ro.lnk"), 0);
}

// --- The directories held open ------------------------------------------------------------------

struct Names final : EntrySink {
  int add(std::string_view /*name*/, EntryType /*type*/, std::uint64_t /*file_id*/) override {
    ++count;
    return 0;
  }
  int count = 0;
};

// After a signal the read-ahead's workers may still read a directory that the walk closes: the
// listing goes on with the handle it had, which is closed once the listing is done with it.
TEST(DirectoriesHeldOpen, ADirectoryClosedWhileItIsReadIsClosedWhenTheReadingEnds) {
  Volume volume(ntmodel::personalities().front());
  volume.mkdir(L"top");
  volume.mkdir(L"top\\big");
  // More than one part of a listing.
  const std::wstring long_name(100, L'n');
  for (int i = 0; i < 600; ++i) volume.file(L"top\\big\\" + long_name + std::to_wstring(i));
  Files files(volume);
  const int top = files.open_directory(L"M:\\top");
  ASSERT_GE(top, 0);
  const int big = files.open_directory_at(top, EntryName{"big", 0});
  ASSERT_GE(big, 0);
  // Held open ahead, it keeps no other program from reading, writing, renaming or deleting it.
  const HANDLE other = volume.hold(L"top\\big", DELETE | FILE_LIST_DIRECTORY | FILE_ADD_FILE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  EXPECT_NE(other, nullptr);
  volume.release(other);
  volume.after_listing(L"top\\big", [&] { EXPECT_EQ(files.close(big), 0); });
  Names names;
  EXPECT_EQ(files.read_directory(big, names), 0);
  EXPECT_EQ(names.count, 602);
  EXPECT_EQ(files.close(big), -1) << "closed once";
  EXPECT_EQ(files.close(top), 0);
  EXPECT_EQ(volume.open_handles(), 0);
}

}  // namespace
}  // namespace host::nt

namespace host::nt {
namespace {

// A deletion made beside the walk runs relative to a descriptor of its own for the directory that
// the walk checked: the walk's is closed, and its number given to another directory, meanwhile.
TEST(DirectoriesHeldOpen, ADuplicateReachesTheSameDirectoryAfterTheWalkClosedItsOwn) {
  Volume volume(ntmodel::personalities().front());
  volume.mkdir(L"top");
  volume.mkdir(L"top\\a");
  volume.mkdir(L"top\\b");
  volume.file(L"top\\a\\x.tmp");
  volume.file(L"top\\b\\x.tmp");
  Files files(volume);
  const int top = files.open_directory(L"M:\\top");
  ASSERT_GE(top, 0);
  const int a = files.open_directory_at(top, EntryName{"a", 0});
  ASSERT_GE(a, 0);
  const int duplicate = files.duplicate_directory(a);
  ASSERT_GE(duplicate, 0);
  EXPECT_NE(duplicate, a);
  ASSERT_EQ(files.close(a), 0);
  const int b = files.open_directory_at(top, EntryName{"b", 0});
  ASSERT_GE(b, 0);
  EXPECT_EQ(files.remove_at(duplicate, EntryName{"x.tmp", 0}), 0);
  EXPECT_FALSE(volume.exists(L"top\\a\\x.tmp"));
  EXPECT_TRUE(volume.exists(L"top\\b\\x.tmp"));
  EXPECT_EQ(files.close(duplicate), 0);
  EXPECT_EQ(files.close(b), 0);
  EXPECT_EQ(files.close(top), 0);
  EXPECT_EQ(volume.open_handles(), 0) << "the handle goes with its last descriptor";
  EXPECT_EQ(files.duplicate_directory(a), -1);
}

}  // namespace
}  // namespace host::nt
