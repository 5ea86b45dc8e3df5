// Directories that cannot be read, on a real file system that fails on demand: the FUSE file
// system of support/failing_fs.py, mounted for each case on a directory the test made.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fstree/ftw.hpp"
#include "support/disk.hpp"
#include "support/failing_fs.hpp"
#include "support/process.hpp"
#include "support/system_walk_host.hpp"

namespace {

namespace disk = testing_disk;
using testing_fs::FailingFs;
using testing_process::Result;
using testing_process::run;

// The report lines of the program's output, in order, without their line ends.
std::vector<std::string> report_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::stringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Deleted:", 0) == 0 || line.rfind("Could not delete:", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

struct Case {
  const char* name;
  const char* tree;                  // as failing_fs.py takes it
  int status;                        // of the program
  std::string message;               // after the start path on standard error; "" for none
  std::vector<std::string> deleted;  // in the order reported
  std::vector<std::string> kept;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class FailingFileSystem : public ::testing::TestWithParam<Case> {};

TEST_P(FailingFileSystem, DirectoryThatCannotBeReadEndsOnlyItsOwnListing) {
  const Case& c = GetParam();
  const disk::TempDir tmp;
  const std::string mount_point = tmp / "mnt";
  disk::make_dir(mount_point);
  const FailingFs fs(mount_point, tmp / "failing_fs.log", c.tree);
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();

  const Result r = run({mount_point}, {.input = "yes\n"});
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err, c.message.empty() ? "" : mount_point + ": " + c.message + "\r\n");
  std::vector<std::string> expected;
  for (const auto& path : c.deleted) expected.push_back("Deleted:  " + mount_point + "/" + path);
  EXPECT_EQ(report_lines(r.out), expected);
  for (const auto& path : c.deleted) EXPECT_FALSE(disk::exists(mount_point + "/" + path)) << path;
  for (const auto& path : c.kept) EXPECT_TRUE(disk::exists(mount_point + "/" + path)) << path;
}

// Matching files before, in and after directories that fail in each way: two that cannot be
// opened, one whose listing fails after its first name, one whose listing fails at once, and
// one that is fine.
constexpr const char* kUnreadableTree = R"({
  "a.tmp": "a",
  "broken": {"!open": "EIO", "x.tmp": "x"},
  "partial": {"!list": ["EIO", 1], "first.tmp": "f", "late.tmp": "l"},
  "stale": {"!open": "ESTALE", "s.tmp": "s"},
  "refused": {"!list": ["EOPNOTSUPP", 0], "r.tmp": "r"},
  "fine": {"f.tmp": "f", "keep.txt": "k"},
  "z.tmp": "z"})";

// A directory that its parent lists and whose status says directory, but that is gone when it
// is opened.
constexpr const char* kVanishingTree = R"({
  "a.tmp": "a",
  "broken": {"!open": "EIO", "x.tmp": "x"},
  "gone": {"!open": "ENOENT", "g.tmp": "g"},
  "z.tmp": "z"})";

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingFileSystem,
    ::testing::Values(Case{"UnreadableDirectoriesArePassedOver",
                           kUnreadableTree,
                           0,
                           "",
                           {"a.tmp", "partial/first.tmp", "fine/f.tmp", "z.tmp"},
                           {"broken/x.tmp", "partial/late.tmp", "stale/s.tmp", "refused/r.tmp",
                            "fine/keep.txt"}},
                      Case{"DeletionAnsweredNoSuchFileNamesTheFileAsDeleted",
                           R"({"!lost_replies": true, "a.tmp": "a", "keep.txt": "k",
                               "sub": {"b.tmp": "b"}})",
                           0,
                           "",
                           {"a.tmp", "sub/b.tmp"},
                           {"keep.txt"}},
                      Case{"DirectoryThatVanishedWhenOpenedEndsTheWalk",
                           kVanishingTree,
                           1,
                           "No such file or directory",
                           {"a.tmp"},
                           {"broken/x.tmp", "gone/g.tmp", "z.tmp"}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// --- The program's own output on such a file system ---------------------------------------------

class OutputOnFailingFs : public ::testing::Test {
 protected:
  disk::TempDir tmp;
  std::string mnt = tmp / "mnt";

  void SetUp() override { disk::make_dir(mnt); }
};

// Like sshfs and most FUSE file systems written in Python, this one lists no inode numbers: the
// listing's number of a file is not the number its status gives. The files that receive the
// report and the errors must be recognised all the same.
TEST_F(OutputOnFailingFs, ReportAndErrorFilesInsideTheTreeAreKept) {
  const FailingFs fs(mnt, tmp / "failing_fs.log", R"({"a.tmp": "a", "sub": {"b.tmp": "b"}})");
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  const std::string report = mnt + "/report.tmp";
  const std::string errors = mnt + "/errors.chk";
  const Result r = run({mnt}, {.input = "yes\n", .stdout_file = report, .in_child = [errors] {
                                 const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT, 0644);
                                 if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(125);
                               }});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(disk::exists(report));
  ASSERT_TRUE(disk::exists(errors));
  EXPECT_EQ(
      report_lines(disk::read_file(report)),
      (std::vector<std::string>{"Deleted:  " + mnt + "/a.tmp", "Deleted:  " + mnt + "/sub/b.tmp",
                                "Could not delete:\t" + report, "Could not delete:\t" + errors}));
  EXPECT_EQ(disk::read_file(errors), "");
}

// A write that the file system keeps refusing with EINTR, while no signal came, is a failure
// like any other, not a reason to try for ever: the run stops before anything is deleted.
TEST_F(OutputOnFailingFs, WriteThatIsInterruptedForEverFails) {
  const FailingFs fs(mnt, tmp / "failing_fs.log", R"({"a.tmp": "a", "out": {"!write": "EINTR"}})");
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  const std::string report = mnt + "/out/report";
  const testing_process::Running program = testing_process::start({mnt}, [report] {
    const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(125);
  });
  ASSERT_EQ(::write(program.in, "yes\n", 4), 4);
  ::close(program.in);
  int status = 0;
  ASSERT_TRUE(testing_process::wait_for_exit(program.pid, status)) << "still writing";
  const std::string err = testing_process::read_to_end(program.err);
  ::close(program.out);
  ::close(program.err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err, "morvante: standard output: Interrupted system call\r\n");
  EXPECT_TRUE(disk::exists(mnt + "/a.tmp"));
}

// --- Read-only files on a file system that refuses to delete them
// ---------------------------------------

// As an SMB share whose server keeps read-only files (Samba's "delete readonly = no"): deleting
// a file without its owner's write permission is refused, and the program makes it writable and
// tries again. Such a file system knows files by path: once the retry took the name inside the
// tree, no descriptor held on the file can put its mode back, and another hard link of it
// outside the tree would stay writable. So a file with another name is not made writable at all.
TEST_F(OutputOnFailingFs, ReadOnlyFileIsMadeWritableOnlyWhereNoOtherNameOfItWouldKeepThatMode) {
  const FailingFs fs(mnt, tmp / "failing_fs.log", R"({
    "!refuse_read_only": true,
    "!modes": {"in/linked.tmp": "444", "in/alone.tmp": "444"},
    "!links": {"out/snapshot": "in/linked.tmp"},
    "in": {"linked.tmp": "precious", "alone.tmp": "a", "plain.tmp": "p"},
    "out": {}})");
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  const std::string in = mnt + "/in";
  const Result r = run({in}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(report_lines(r.out),
            (std::vector<std::string>{"Could not delete:\t" + in + "/linked.tmp",
                                      "Deleted:  " + in + "/alone.tmp",
                                      "Deleted:  " + in + "/plain.tmp"}));
  EXPECT_EQ(disk::mode_of(mnt + "/out/snapshot"), 0444u);
  EXPECT_EQ(disk::read_file(mnt + "/out/snapshot"), "precious");
  EXPECT_EQ(fs.log().find("chmod /in/linked.tmp"), std::string::npos) << fs.log();
  EXPECT_NE(fs.log().find("chmod /in/alone.tmp 644"), std::string::npos) << fs.log();
}

// --- Reading ahead on a slow file system
// ----------------------------------------------------------

// Every directory of this tree takes 2 ms to open, as on a network share, so the program reads
// ahead from its first listings on. Names are listed in no sorted order, and among the slow
// directories are some that cannot be opened or whose listing fails part way.
std::string slow_tree() {
  std::string tree = R"({"!threads": true, "top.tmp": "")";
  for (int i = 39; i >= 0; --i) {
    const std::string d = "d" + std::to_string(i * 7 % 40);
    std::string fault;
    if (i % 13 == 5) fault = R"("!open": "EIO", )";
    if (i % 11 == 3) fault = R"("!list": ["EIO", 2], )";
    tree += ", \"" + d + R"(": {"!delay": 0.002, )" + fault +
            R"("x.tmp": "", "keep.txt": "", "s2": {"!delay": 0.002, "y.tmp": ""}, )" +
            R"("s1": {"!delay": 0.002, "deep": {"!delay": 0.002, "z.tmp": ""}}, "w.tmp": ""})";
  }
  return tree + R"(, "last.tmp": ""})";
}

// A walk's entries, one "kind path" line each, in the order reported.
std::vector<std::string> walked(const std::string& start, fstree::WalkOptions::ReadAheadMode mode) {
  std::vector<std::string> visits;
  const int result = fstree::ftw(
      start.c_str(),
      [&](fstree::Entry& e) {
        visits.push_back(std::to_string(e.kind()) + " " + e.path());
        return 0;
      },
      10, testing_walk::system_walk_host(), fstree::WalkOptions{.read_ahead = mode});
  visits.push_back("result " + std::to_string(result));
  return visits;
}

// Read ahead or not, the walk reports the same entries in the same order, and the program's report
// is the walk's order line for line.
TEST(ReadingAhead, ChangesNeitherTheOrderNorTheReportOnASlowFileSystem) {
  using Mode = fstree::WalkOptions::ReadAheadMode;
  const disk::TempDir tmp;
  const std::string mnt = tmp / "mnt";
  disk::make_dir(mnt);
  const FailingFs fs(mnt, tmp / "failing_fs.log", slow_tree());
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();

  const std::vector<std::string> alone = walked(mnt, Mode::never);
  ASSERT_GT(alone.size(), 200u);
  EXPECT_EQ(walked(mnt, Mode::always), alone);
  EXPECT_EQ(walked(mnt, Mode::when_slow), alone);

  std::vector<std::string> expected;
  const std::string file = std::to_string(fstree::FTW_F) + " ";
  for (const std::string& visit : alone) {
    if (visit.rfind(file, 0) == 0 && visit.ends_with(".tmp")) {
      expected.push_back("Deleted:  " + visit.substr(file.size()));
    }
  }
  const Result r = run({mnt}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(report_lines(r.out), expected);
}

// Directories that take a while to open make the program read the next ones ahead on worker
// threads, and deletions that wait make it delete on threads beside the walk. That must cost no
// more memory than a walk without them needs: a run that succeeds on a fast disk under a limit on
// the address space succeeds under it on the slow one too. (A worker's default stack and heap
// reserve 8 and 64 MiB.)
TEST(ReadingAhead, TakesNoMoreAddressSpaceThanTheWalkAlone) {
#ifdef MORVANTE_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  constexpr int kDirectories = 60;
  constexpr int kFiles = 10;    // in each: enough deletions under way for every worker
  constexpr int kNames = 7500;  // long names that match a mask: about 1.5 MB of listing
  constexpr int kNameLength = 200;
  std::string tree = R"({"!threads": true)";
  for (int i = 0; i < kDirectories; ++i) {
    tree += R"(, "d)" + std::to_string(1000 + i) + R"(": {"!delay": 0.003, "!unlink_delay": 0.002)";
    for (int f = 0; f < kFiles; ++f) tree += R"(, "f)" + std::to_string(f) + R"(.tmp": "")";
    tree += "}";
  }
  tree += R"(, "big": {"!many": [)" + std::to_string(kNames) + ", " + std::to_string(kNameLength) +
          "]}}";
  const auto make_on_disk = [&](const std::string& root) {
    disk::make_dir(root);
    for (int i = 0; i < kDirectories; ++i) {
      disk::make_dir(root + "/d" + std::to_string(1000 + i));
      for (int f = 0; f < kFiles; ++f) {
        disk::make_file(root + "/d" + std::to_string(1000 + i) + "/f" + std::to_string(f) + ".tmp");
      }
    }
    disk::make_dir(root + "/big");
    for (int i = 0; i < kNames; ++i) {
      std::string name = std::to_string(10'000'000 + i);
      name[0] = 'f';
      disk::make_file(root + "/big/" + name + std::string(kNameLength - 12, 'n') + ".tmp");
    }
  };

  // Under 6,000 KiB the workers cannot all have a listing of "big" beside the walk's own: reading
  // ahead is given up, and the walk fits only once the workers' stacks are given back.
  for (const rlim_t kib : {6000u, 12u << 10, 20u << 10}) {
    SCOPED_TRACE(testing::Message() << kib << " KiB of address space");
    const auto limited = [kib] {
      const rlimit memory = {kib << 10, kib << 10};
      ::setrlimit(RLIMIT_AS, &memory);
    };
    const disk::TempDir tmp;
    make_on_disk(tmp / "fast");
    const Result fast = run({tmp / "fast"}, {.input = "yes\n", .in_child = limited});
    ASSERT_EQ(fast.status, 0) << "the walk alone fits: " << fast.err;

    const std::string mnt = tmp / "mnt";
    disk::make_dir(mnt);
    const FailingFs fs(mnt, tmp / "failing_fs.log", tree);
    if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
    const Result slow = run({mnt}, {.input = "yes\n", .in_child = limited});
    EXPECT_EQ(slow.status, 0) << slow.err;
    EXPECT_EQ(slow.err, "");
    EXPECT_EQ(report_lines(slow.out).size(), std::size_t{kDirectories * kFiles + kNames});
  }
}

}  // namespace
