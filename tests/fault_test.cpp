// The program's promises under faults that a user or another process can bring: nothing changed
// before "yes", nothing outside the tree ever touched, every deletion reported, and every fault
// ending the run cleanly with the right message and status.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/disk.hpp"
#include "support/process.hpp"

namespace {

namespace disk = testing_disk;
using testing_process::crlf;
using testing_process::Options;
using testing_process::Result;
using testing_process::run;

const std::string kAborted = "Program aborted\r\n";

class Faults : public ::testing::Test {
 protected:
  disk::TempDir tmp;
  std::string root = tmp / "root";
  void SetUp() override { disk::make_dir(root); }

  // A small tree with matching files at several depths, read-only ones among them.
  void populate() {
    disk::make_file(root + "/a.tmp", "a", 0444);
    disk::make_file(root + "/keep.txt", "k");
    disk::make_dir(root + "/sub");
    disk::make_file(root + "/sub/b.old", "b");
    disk::make_file(root + "/sub/.c.chk", "c", 0400);
  }
};

// The paths of the "Deleted:" lines, as printed (a line feed in a name goes out as "\r\n" too).
std::set<std::string> deleted_lines(const std::string& out) {
  std::set<std::string> paths;
  const std::string mark = "Deleted:  ";
  for (std::size_t at = out.find(mark); at != std::string::npos;) {
    const std::size_t start = at + mark.size();
    const std::size_t next = out.find("\r\n" + mark, start);
    const std::size_t end =
        std::min({next, out.find("\r\nCould not delete:\t", start), out.rfind("\r\n")});
    paths.insert(out.substr(start, end - start));
    at = next != std::string::npos ? next + 2 : next;
  }
  return paths;
}

// --- 1. Nothing is changed before "yes" ---------------------------------------------------------

TEST_F(Faults, TreeIsUnchangedWithoutYesModesAndTimesIncluded) {
  populate();
  const auto before = disk::snapshot(root);
  const std::string directory_input = tmp.path();  // reading a directory fails
  const std::vector<Options> runs = {{.input = "no\n"},
                                     {.input = ""},
                                     {.input = "y n nope yes.\n"},
                                     {.input_file = directory_input}};
  for (const auto& options : runs) {
    const Result r = run({root}, options);
    EXPECT_EQ(r.status, 1) << options.input;
    EXPECT_EQ(r.out.substr(r.out.size() - kAborted.size()), kAborted) << options.input;
    EXPECT_EQ(disk::snapshot(root), before) << options.input;
  }
}

// --- 3. Every file deleted is reported ----------------------------------------------------------

TEST_F(Faults, StandardOutputThatCannotBeWrittenStopsTheRunBeforeAnyDeletion) {
  populate();
  const auto before = disk::snapshot(root);
  struct Case {
    const char* what;
    Options options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"closed", {.input = "yes\n", .close_stdout = true}, "Bad file number"},
      {"full disk", {.input = "yes\n", .stdout_file = "/dev/full"}, "Disk full"},
  };
  for (const auto& c : cases) {
    const Result r = run({root}, c.options);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, "morvante: standard output: " + c.message + "\r\n") << c.what;
    EXPECT_EQ(disk::snapshot(root), before) << c.what;
  }
}

TEST_F(Faults, PipeClosedByItsReaderStopsTheRunWithAMessage) {
  populate();
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // nobody will read what the program writes
  const int stdout_fd = out[1];
  const Result r =
      run({root}, {.input = "yes\n", .in_child = [stdout_fd] { ::dup2(stdout_fd, 1); }});
  ::close(out[1]);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvante: standard output: Broken pipe\r\n");
  EXPECT_TRUE(disk::exists(root + "/a.tmp"));
}

// --- 4. Faults end the run cleanly
// ----------------------------------------------------------------

TEST_F(Faults, TooManyOpenFilesEndsTheWalkWithItsMessage) {
#ifdef MORVANTE_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own under so low a limit";
#endif
  std::string deep = root;
  for (int i = 0; i < 12; ++i) disk::make_dir(deep += "/d");
  disk::make_file(deep + "/x.tmp");
  const Result r = run({root}, {.input = "yes\n", .in_child = [] {
                                  const rlimit few = {6, 6};
                                  ::setrlimit(RLIMIT_NOFILE, &few);
                                }});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, root + ": Too many open files\r\n");
  EXPECT_TRUE(disk::exists(deep + "/x.tmp"));
}

TEST_F(Faults, ListingThatDoesNotFitInMemoryEndsTheWalkWithItsMessage) {
#ifdef MORVANTE_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  // Names of 200 bytes that match a mask (the listing holds no other names of files) and fit in
  // an entry path here: 150,000 of them hold about 31 MB, more than the limit leaves. They are
  // links to a few files, which is quicker to make than as many files.
  const std::string big = tmp / "big";
  disk::make_dir(big);
  for (int i = 0; i < 150000; ++i) {
    const std::string source = big + "/" + std::to_string(i / 50000) + ".tmp";
    if (i % 50000 == 0) disk::make_file(source);
    const std::string name = std::to_string(100000 + i) + std::string(190, 'n') + ".tmp";
    ASSERT_EQ(::link(source.c_str(), (big + "/" + name).c_str()), 0);
  }
  disk::make_file(root + "/small.tmp");
  const auto limited = [] {
    const rlimit memory = {24u << 20, 24u << 20};
    ::setrlimit(RLIMIT_AS, &memory);
  };
  const Result fits = run({root}, {.input = "yes\n", .in_child = limited});
  EXPECT_EQ(fits.status, 0) << "a small tree works under the same limit: " << fits.err;

  const Result r = run({big}, {.input = "yes\n", .in_child = limited});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, big + ": Not enough memory\r\n");
  EXPECT_TRUE(disk::exists(big + "/0.tmp"));
}

// The depth of a tree is bounded by the path limit, and the walk's stack does not grow with it:
// under a small stack limit (`ulimit -s`) the deepest tree is walked to its end, every deletion
// reported. (Under about 16 KiB not even the system's dynamic loader can start a program.)
TEST_F(Faults, DeepestTreeIsWalkedWholeUnderASmallStackLimit) {
  for (const rlim_t kib : {32u, 96u, 128u, 1024u}) {
    SCOPED_TRACE(testing::Message() << kib << " KiB of stack");
    // "d/a/a/.../a/x.tmp": a matching file in each of 121 levels, the deepest path 247 bytes.
    const std::string where = tmp / ("stack" + std::to_string(kib));
    disk::make_dir(where);
    std::set<std::string> expected;
    std::string dir = "d";
    for (int level = 0; level <= 120; ++level) {
      if (level > 0) dir += "/a";
      disk::make_dir(where + "/" + dir);
      disk::make_file(where + "/" + dir + "/x.tmp");
      expected.insert(dir + "/x.tmp");
    }
    const Result r = run({"d"}, {.input = "yes\n", .working_directory = where, .in_child = [kib] {
                                   const rlimit stack = {kib << 10, kib << 10};
                                   ::setrlimit(RLIMIT_STACK, &stack);
                                 }});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::set<std::string> deleted = deleted_lines(r.out);
    EXPECT_EQ(deleted.size(), expected.size());
    EXPECT_TRUE(deleted == expected) << "every file deleted, each named";
  }
}

TEST_F(Faults, DirectoriesWithoutReadOrSearchPermissionAreWalkedAsFarAsAllowed) {
  if (!disk::running_as_root()) GTEST_SKIP() << "needs root, to run the program as `nobody`";
  for (const unsigned mode : {0000u, 0100u, 0400u, 0500u}) {
    const std::string dir = root + "/m" + std::to_string(mode);
    disk::make_dir(dir);
    disk::make_file(dir + "/x.tmp");
    disk::set_mode(dir, mode);
  }
  disk::make_file(root + "/free.tmp");
  disk::set_mode(tmp.path(), 0755);
  disk::give_to_nobody(root);
  const Result r = run({root}, {.input = "yes\n",
                                .in_child = testing_process::become_nobody,
                                .program = disk::program_for_nobody(tmp.path())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(disk::exists(root + "/free.tmp"));
  // Without search permission nothing inside can be looked at; without write, nothing deleted.
  EXPECT_THAT(deleted_lines(r.out), ::testing::ElementsAre(root + "/free.tmp"));
  EXPECT_NE(r.out.find("Could not delete:\t" + root + "/m320/x.tmp\r\n"), std::string::npos);
  for (const char* mode : {"0", "64", "256", "320"}) {
    EXPECT_TRUE(disk::exists(root + "/m" + mode + "/x.tmp")) << mode;
  }
}

// --- 5. Any start path and any file name -------------------------------------------------------

TEST_F(Faults, NamesOfAnyBytesAreMatchedByTheirBytesAndShownAsTheyAre) {
  struct Case {
    std::string name;
    bool deleted;
  };
  std::vector<Case> cases = {
      {"\x01\x02.tmp", true},  {"\x7f.old", true},  {"caf\xe9.chk", true}, {"\xff\xfe.tmp", true},
      {"new\nline.tmp", true}, {"tab\t.tmp", true}, {"...", false},        {"~~~", true},
      {"~.~", true},           {"..tmp", true},     {".~", true},          {"a\\b.tmp", false},
      {"x:y.tmp", false},      {"x.tmp:", false},   {"*.tmp", true},       {"?.tmp", true},
      {"[ab].tmp", true},      {"A.TMP", true},     {"\xc3\x89.TMP", true}};
  // Every byte but '/' and NUL, as a name of its own, none of them a mask's.
  for (int c = 1; c < 256; ++c) {
    if (c == '/' || c == '.' || c == '~') continue;
    cases.push_back({std::string(1, static_cast<char>(c)) + "x", false});
  }
  for (const auto& c : cases) disk::make_file(root + "/" + c.name);

  const Result r = run({root}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 0);
  std::set<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(disk::exists(root + "/" + c.name), !c.deleted) << c.name;
    if (c.deleted) expected.insert(crlf(root + "/" + c.name));
  }
  EXPECT_EQ(deleted_lines(r.out), expected);
}

TEST_F(Faults, LongestNamesFitOrStopTheWalkByThePathLimit) {
  const std::size_t room = 259 - root.size() - 1;  // the longest name that fits below root
  ASSERT_LT(room, 255u);
  disk::make_file(root + "/" + std::string(room - 4, 'a') + ".tmp");
  Result r = run({root}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(deleted_lines(r.out).size(), 1u);

  disk::make_file(root + "/" + std::string(251, 'b') + ".tmp");  // 255 bytes, the host's limit
  r = run({root}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, root + ": File name too long\r\n");
  EXPECT_TRUE(disk::exists(root + "/" + std::string(251, 'b') + ".tmp"));
}

TEST_F(Faults, StartPathOfAnyBytesIsShownAndUsedAsTyped) {
  for (const std::string name : {"d\x01\x1b[2J", "caf\xe9", "\xff\xfe", " lead and trail "}) {
    const std::string start = root + "/" + name;
    disk::make_dir(start);
    disk::make_file(start + "/x.tmp");
    const Result r = run({start}, {.input = "yes\n"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_NE(r.out.find("Drive/Path: " + start + "\r\n"), std::string::npos) << name;
    EXPECT_EQ(deleted_lines(r.out), std::set<std::string>{start + "/x.tmp"}) << name;
  }
}

// --- 2. Nothing outside the tree, while another process swaps things around
// -----------------------

TEST_F(Faults, HardLinkToAFileOutsideKeepsItsModeWhenTheLinkInsideIsDeleted) {
  const std::string outside = tmp / "outside.txt";
  disk::make_file(outside, "precious", 0444);
  ASSERT_EQ(::link(outside.c_str(), (root + "/copy.tmp").c_str()), 0);
  const Result r = run({root}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(disk::exists(root + "/copy.tmp"));
  EXPECT_EQ(disk::mode_of(outside), 0444u);
  EXPECT_EQ(disk::read_file(outside), "precious");
}

// Keeps exchanging two names in a directory, atomically, until told to stop.
class Swapper {
 public:
  Swapper(std::string a, std::string b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] { loop(); }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  long swaps() const { return swaps_; }

 private:
  void loop() {
    while (!stop_) {
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    }
  }
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

TEST_F(Faults, SwappingFilesAndDirectoriesForLinksNeverReachesOutside) {
  const std::string outside = tmp / "outside";
  disk::make_dir(outside);
  disk::make_file(outside + "/victim.tmp", "precious", 0444);
  disk::make_dir(outside + "/dir");
  disk::make_file(outside + "/dir/inner.tmp", "precious", 0444);
  // The names of the tree's "sub" too: a deletion by the whole path, made while "sub" is the
  // link, would find them.
  for (int i = 0; i < 30; ++i) {
    disk::make_file(outside + "/dir/g" + std::to_string(i) + ".tmp", "precious", 0444);
  }
  const auto outside_before = disk::snapshot(outside);

  long swaps = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string tree = tmp / ("tree" + std::to_string(round));
    disk::make_dir(tree);
    for (int i = 0; i < 30; ++i)
      disk::make_file(tree + "/f" + std::to_string(i) + ".tmp", "", 0444);
    disk::make_file(tree + "/x.tmp", "", 0444);
    disk::make_symlink(outside + "/victim.tmp", tree + "/x.link");
    disk::make_dir(tree + "/sub");
    for (int i = 0; i < 30; ++i) disk::make_file(tree + "/sub/g" + std::to_string(i) + ".tmp");
    disk::make_symlink(outside + "/dir", tree + "/sub.link");
    {
      const Swapper file_swapper(tree + "/x.tmp", tree + "/x.link");
      const Swapper directory_swapper(tree + "/sub", tree + "/sub.link");
      const Result r = run({tree}, {.input = "yes\n"});
      // The walk may find "sub" turned into a link as it opens it: "Not a directory".
      EXPECT_TRUE(r.status == 0 || r.err == tree + ": Not a directory\r\n") << r.err;
      for (const auto& line : deleted_lines(r.out)) {
        EXPECT_EQ(line.rfind(tree + "/", 0), 0u) << line;
      }
      swaps += file_swapper.swaps() + directory_swapper.swaps();
    }
    ASSERT_EQ(disk::snapshot(outside), outside_before) << "round " << round;
  }
  EXPECT_GT(swaps, 0);
}

}  // namespace
