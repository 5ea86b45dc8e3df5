// The built program run as a user runs it, on real temporary trees, with its standard streams as
// pipes (or a terminal): standard output, standard error, exit status and the tree afterwards.
#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/disk.hpp"
#include "support/process.hpp"

namespace {

namespace disk = testing_disk;
using testing_process::crlf;
using testing_process::Options;
using testing_process::Result;
using testing_process::run;

// The program's exact output up to the answer, with the start path put in as typed. The prompt
// ends in a bell and a space without a line end, so kAborted or kAccepted follows it directly.
// Tests compare whole outputs with this, so a change to the program's wording has to be made here
// too.
std::string screen(const std::string& start_path) {
  return crlf(std::string(15, '\n') + "MORVANTE " MORVANTE_VERSION "\n" +
              "Address comments or suggestions to  " MORVANTE_CONTACT "\n\n" +
              "WARNING:    This program will delete ALL files which match the following\n"
              "            pattern masks from the drive and path specified, including files\n"
              "            marked as READ-ONLY and all files in subordinate directories!\n\n" +
              "Drive/Path: " + start_path + "\n" +
              "Files:      *.chk\t*.fix\t*.syd\t*.tmp\t*.??_\t*.~??\t~*.*\t*.old\n\n" +
              "Do you wish to proceed?  Type 'yes' or 'no' and press ENTER:\a ");
}

const std::string kAborted = crlf("Program aborted\n");
const std::string kAccepted = crlf("\n\n");

// Gives each test a temporary directory of its own, with the tree to walk one level down in root.
// Files that a test needs outside the walk, such as input files and link targets, go beside root
// in tmp.
class EndToEnd : public ::testing::Test {
 protected:
  disk::TempDir tmp;
  // Built from tmp, so it has to stay declared after it: members are initialized in the order of
  // their declaration.
  std::string root = tmp / "root";
  void SetUp() override { disk::make_dir(root); }
};

// --- The dialogue -------------------------------------------------------------------------------

TEST_F(EndToEnd, DialogueAcceptsOnlyYesAndDeclinesOnlyOnNoOrNoAnswer) {
  struct Case {
    std::string input;
    bool accepted;
  };
  // Input is split into words at white space, and the first word that is "yes" or "no" in either
  // case decides. In "y\nn\nyes.\nyess\nyes\n" four words are passed over and the fifth accepts.
  // Other bytes belong to the word, so "yes\x7f" is no answer. Input that ends without a deciding
  // word counts as "no", while a final "Yes" with no line end still accepts.
  const std::vector<Case> cases = {
      {"yes\n", true},
      {"YES\n", true},
      {"Yes", true},
      {"yEs\r\n", true},
      {"no\n", false},
      {"NO\n", false},
      {"No", false},
      {"y\nn\nyes.\nyess\nyes\n", true},
      {"maybe yes\n", true},
      {"no yes\n", false},
      {"\t\t maybe \v\f\n\n\r\n  yes\r\n", true},
      {"", false},
      {"\n\n   \n", false},
      {"maybe\n", false},
      {"\xC3\x89yes \x01yes yes\x7f \xC3\xBFno\n", false},
      {std::string(300, 'y') + " yes\n", true},
      {std::string(100000, 'n') + "\nno\n", false},
  };
  for (const auto& c : cases) {
    disk::make_file(root + "/x.tmp");
    const Result r = run({root}, {.input = c.input});
    // An accepted run goes on to delete x.tmp and report it, with status 0. A declined one ends
    // after the abort line with status 1.
    const std::string after =
        c.accepted ? kAccepted + crlf("Deleted:  " + root + "/x.tmp\n") : kAborted;
    EXPECT_EQ(r, (Result{screen(root) + after, "", c.accepted ? 0 : 1})) << c.input;
    EXPECT_EQ(disk::exists(root + "/x.tmp"), !c.accepted) << c.input;
    // A declined run leaves the file behind; removing it lets the next case start from a file it
    // made itself.
    if (disk::exists(root + "/x.tmp")) ::unlink((root + "/x.tmp").c_str());
  }
}

// More text follows the answer in the input file, so a program that read ahead in blocks would
// leave the shared offset too far on. With "no" the offset has to be 6 + 2 + 1 = 9, with "yes" 10.
TEST_F(EndToEnd, NothingAfterTheDecidingWordIsRead) {
  for (const std::string answer : {"no", "yes"}) {
    for (const std::string end : {" ", "\r", "\n"}) {
      // The ending byte goes into the name as its number, which gives input-no32, input-no13 and
      // input-no10: a carriage return or line feed itself would make a poor file name.
      const std::string input_path = tmp / ("input-" + answer + std::to_string(end[0]));
      disk::make_file(input_path, "maybe " + answer + end + "\nrest of the input\n");
      const int fd = ::open(input_path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const Result r = run({root}, {.input_fd = fd});
      EXPECT_EQ(r.status, answer == "yes" ? 0 : 1);
      // The descriptor's offset is shared with the program: only "maybe ", the answer and the
      // white space byte that ended it were taken, also where that is a carriage return.
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(6 + answer.size() + 1))
          << answer << testing::PrintToString(end);
      ::close(fd);
    }
  }
}

// The program is left running on held pipes by the POSIX test support; on Windows the console
// input's rule is tried over the fake host.
#ifndef _WIN32
TEST_F(EndToEnd, AnswerEndedByACarriageReturnIsTakenWithoutWaitingForMore) {
  disk::make_file(root + "/x.tmp");
  // The order matters: "no" leaves x.tmp in place, and the "yes" run then needs it for its
  // "Deleted:" line.
  for (const std::string answer : {"no", "yes"}) {
    const testing_process::Running program = testing_process::start({root});
    const std::string typed = answer + "\r";
    ASSERT_EQ(::write(program.in, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // Standard input stays open: nothing more comes, and nothing more is needed.
    int status = 0;
    // This wait has to come before program.in is closed. Closing it ends the input, which also
    // ends a word, so a program still waiting for another byte would get its answer after all.
    const bool ended = testing_process::wait_for_exit(program.pid, status);
    ::close(program.in);
    // Read only after the exit: the screen and one report line are short enough for the pipe to
    // hold them meanwhile.
    const std::string out = testing_process::read_to_end(program.out);
    ::close(program.out);
    ::close(program.err);
    // Asserted only after the three descriptors are closed, since a failed ASSERT leaves the test
    // at once and would keep them open.
    ASSERT_TRUE(ended) << answer << ": still waiting for the byte after the carriage return";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), answer == "yes" ? 0 : 1);
    // Only what comes after the screen is compared. Output shorter than the screen makes substr
    // throw, which fails the test as well.
    EXPECT_EQ(out.substr(screen(root).size()),
              answer == "yes" ? kAccepted + crlf("Deleted:  " + root + "/x.tmp\n") : kAborted);
  }
}
#endif

// The byte 0x1A counts as the end of input only where it is the file's last byte. Anywhere else it
// is part of a word, so "\x1ayes" is not "yes" and the input runs out without an answer.
TEST_F(EndToEnd, FinalCtrlZOfAnInputFileEndsTheInput) {
  disk::make_file(root + "/x.tmp");
  const std::string input_path = tmp / "input";
  disk::make_file(input_path, "yes\x1a");
  EXPECT_EQ(run({root}, {.input_file = input_path}).status, 0) << "\"yes\" then the end";
  // The first run walked the same tree and accepted, so the second gets a new file to show that
  // nothing was deleted.
  disk::make_file(root + "/y.tmp");
  const std::string ctrl_z_first = tmp / "input2";
  disk::make_file(ctrl_z_first, "\x1ayes");
  EXPECT_EQ(run({root}, {.input_file = ctrl_z_first}).status, 1) << "the word is \\x1ayes";
  EXPECT_TRUE(disk::exists(root + "/y.tmp"));
}

// --- The start path -----------------------------------------------------------------------------

TEST_F(EndToEnd, StartPathsThatCannotBeWalkedAreShownAndReported) {
  disk::make_file(root + "/file.tmp");
  struct Case {
    std::string start;
    std::string report;
  };
  // The report is the start path, a colon and the error's text. For the empty path it is the text
  // alone, without a colon.
  const std::vector<Case> cases = {
      {root + "/file.tmp", root + "/file.tmp: Not a directory\n"},
      {root + "/file.tmp/", root + "/file.tmp/: Not a directory\n"},
      {root + "/missing", root + "/missing: No such file or directory\n"},
      {"", "No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // Declining reports no error even for a path that cannot be walked. Only after "yes" does the
    // error appear, on standard error, while the screen and the accepted line stay on standard
    // output. The status is 1 both times.
    EXPECT_EQ(run({c.start}, {.input = "no\n"}), (Result{screen(c.start) + kAborted, "", 1}));
    EXPECT_EQ(run({c.start}, {.input = "yes\n"}),
              (Result{screen(c.start) + kAccepted, crlf(c.report), 1}));
    // The name matches *.tmp, yet a start path that names a file is refused as no directory and
    // the file is kept.
    EXPECT_TRUE(disk::exists(root + "/file.tmp"));
  }
}

#ifdef _WIN32
TEST_F(EndToEnd, WithoutArgumentsTheStartIsTheRootOfDriveC) {
  // Only declined: the root of drive C is no test's own tree.
  EXPECT_EQ(run({}, {.input = "no\n"}), (Result{screen("c:/") + kAborted, "", 1}));
}
#else
// Here "c:/" is an ordinary relative path, so the working directory decides which tree is walked.
// outside.tmp lies beside "c:" and matches a mask; it would be lost if the walk began one level
// higher.
TEST_F(EndToEnd, WithoutArgumentsTheStartIsTheDirectoryNamedCColonBelowTheCurrentOne) {
  disk::make_dir(root + "/c:");
  disk::make_file(root + "/c:/x.tmp");
  disk::make_file(root + "/outside.tmp");
  const Result r = run({}, {.input = "yes\n", .working_directory = root});
  EXPECT_EQ(r, (Result{screen("c:/") + kAccepted + crlf("Deleted:  c:/x.tmp\n"), "", 0}));
  EXPECT_TRUE(disk::exists(root + "/outside.tmp"));
}
#endif

TEST_F(EndToEnd, OnlyTheFirstArgumentCounts) {
  disk::make_file(root + "/x.tmp");
  const std::string other = tmp / "other";
  disk::make_dir(other);
  disk::make_file(other + "/y.tmp");
  // If the second argument were walked too, y.tmp would be gone; if "--help" were heeded, the
  // output would differ from the plain screen and report.
  const Result r = run({root, other, "--help"}, {.input = "yes\n"});
  EXPECT_EQ(r, (Result{screen(root) + kAccepted + crlf("Deleted:  " + root + "/x.tmp\n"), "", 0}));
  EXPECT_TRUE(disk::exists(other + "/y.tmp"));
}

TEST_F(EndToEnd, StartPathWithAFinalSlashGivesNoDoubledSlash) {
  disk::make_file(root + "/x.tmp");
  const Result r = run({root + "/"}, {.input = "yes\n"});
  // The screen keeps the slash as typed, while the report joins the path and the name with a
  // single one.
  EXPECT_EQ(r.out, screen(root + "/") + kAccepted + crlf("Deleted:  " + root + "/x.tmp\n"));
  EXPECT_EQ(r.status, 0);
}

// --- Trees --------------------------------------------------------------------------------------

TEST_F(EndToEnd, DeletesExactlyTheMatchingFilesAndReportsEachOnce) {
  struct File {
    std::string path;
    unsigned mode;
    bool deleted;
  };
  const std::vector<File> files = {
      {"a.chk", 0444, true},             // read-only
      {"notes.old", 0644, true},         // last on the "Files:" line
      {"x.tmp/inside.syd", 0644, true},  // below a directory whose name matches
      {"REPORT.TMP", 0644, true},        // matched through the lowered copy
      {"~a.tmp", 0644, true},            // two masks, one deletion
      {".hidden.fix", 0644, true},
      {"x.ex_", 0400, true},
      {"x.~a", 0644, true},
      {"caf\xC3\xA9.fix", 0644, true},  // a UTF-8 name
      {"keep.txt", 0644, false},
      {"a.tmp.bak", 0444, false},
      {"a..b_", 0644, false},
      {"x.~abc", 0644, false},
      {"tmp", 0644, false},
      {"a~.b", 0644, false},
      {"caf\xC3\xA9.txt", 0644, false},
  };
  // Made before the files, because one of them goes inside it. Its own name matches *.tmp, which
  // tests both that it is kept and that it is still entered.
  disk::make_dir(root + "/x.tmp");
  for (const auto& f : files) disk::make_file(root + "/" + f.path, "data", f.mode);

  const Result r = run({root}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Asserted, not just expected, because the next line cuts this prefix off by its length.
  ASSERT_EQ(r.out.rfind(screen(root) + kAccepted, 0), 0u);
  const std::string report = r.out.substr(screen(root).size() + kAccepted.size());
  std::vector<std::string> lines;
  for (const auto& f : files) {
    EXPECT_EQ(disk::exists(root + "/" + f.path), !f.deleted) << f.path;
    if (f.deleted) lines.push_back(crlf("Deleted:  " + root + "/" + f.path + "\n"));
  }
  EXPECT_TRUE(disk::exists(root + "/x.tmp")) << "a directory is never deleted";
  // Each deleted file has exactly one line; their order is the file system's listing order.
  std::size_t total = 0;
  for (const auto& line : lines) {
    EXPECT_NE(report.find(line), std::string::npos) << line;
    total += line.size();
  }
  // Finding each line once would not rule out a second copy or an extra line. The equal size does:
  // if "~a.tmp" were reported for both of its masks, the report would be one line longer than the
  // total.
  EXPECT_EQ(report.size(), total);
}

TEST_F(EndToEnd, MatchingLinkIsDeletedAndItsTargetLeftAsItWas) {
  if (disk::under_wine()) {
    GTEST_SKIP() << "wine follows the Unix side's symbolic links even where it is told not to";
  }
  const std::string outside = tmp / "outside";
  disk::make_dir(outside);
  disk::make_file(outside + "/target.tmp", "precious", 0444);
  disk::make_dir(outside + "/dir.tmp");
  disk::make_file(outside + "/dir.tmp/inner.tmp");
  disk::make_symlink(outside + "/target.tmp", root + "/link.tmp");
  // This link's name matches no mask, so it stays. Following it would lead to target.tmp and
  // dir.tmp/inner.tmp, which do match, and the snapshot comparison below would show their loss.
  disk::make_symlink(outside, root + "/dir-link");
  disk::make_symlink(outside + "/dir.tmp", root + "/dir.tmp");
  // Taken once the outside tree is complete, so that only the run can make the later snapshot
  // differ.
  const auto before = disk::snapshot(outside);

  const Result r = run({root}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(disk::exists(root + "/link.tmp"));
  EXPECT_FALSE(disk::exists(root + "/dir.tmp")) << "a link to a directory is a file here";
  EXPECT_TRUE(disk::exists(root + "/dir-link"));
  EXPECT_EQ(disk::snapshot(outside), before);
}

TEST_F(EndToEnd, PathOverTheLimitStopsTheWalkAfterWhatWasHandled) {
  std::string deep = root;
  while (deep.size() < 250) {
    // Adds names of at most 60 bytes and cuts the last so that the path ends at 250. From a root
    // of 30 bytes the lengths are 91, 152, 213 and, with a last name of 36, 250. The file name
    // below then brings the path to 250 + 1 + 24 = 275 bytes.
    deep += "/" + std::string(std::min<std::size_t>(60, 250 - deep.size() - 1), 'd');
    disk::make_dir(deep);
  }
  disk::make_file(root + "/early.tmp");
  disk::make_file(deep + "/" + std::string(20, 'x') + ".tmp");  // beyond 259 bytes

  const Result r = run({root}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 1);
  // The error names the start path, not the path that grew too long.
  EXPECT_EQ(r.err, crlf(root + ": File name too long\n"));
  EXPECT_TRUE(disk::exists(deep + "/" + std::string(20, 'x') + ".tmp"));
  // early.tmp is listed before or after the deep directory: either it is gone and reported, or
  // it is there and not reported.
  const bool reported = r.out.find("Deleted:  " + root + "/early.tmp\r\n") != std::string::npos;
  EXPECT_EQ(reported, !disk::exists(root + "/early.tmp"));
}

TEST_F(EndToEnd, StartPathOver255BytesIsHeldInFull) {
  // The lengths add up to 258 whatever root's length is: for a root of 30 bytes, 30 + 1 + 120 + 1
  // + 106. The path itself fits, but "/." after it makes 260, over the limit of 259. A root longer
  // than 136 bytes would make the unsigned subtraction wrap around.
  const std::string start =
      root + "/" + std::string(120, 'a') + "/" + std::string(258 - root.size() - 122, 'b');
  ASSERT_GT(start.size(), 255u);
  ASSERT_LE(start.size(), 259u);
  disk::make_dir(root + "/" + std::string(120, 'a'));
  disk::make_dir(start);
  const Result r = run({start}, {.input = "yes\n"});
  EXPECT_EQ(r.out, screen(start) + kAccepted);
  // Every directory lists "." and "..", which do not fit below a path this long.
  EXPECT_EQ(r.err, crlf(start + ": File name too long\n"));
}

TEST_F(EndToEnd, ReportToAPipeGoesOutInBlocksOf5120BytesAfterTheScreen) {
  constexpr std::size_t kFiles = 200;
  for (std::size_t i = 0; i < kFiles; ++i) {
    // Counting from 1000 keeps the numbers at four digits, so the report lines are equally long
    // and kFiles * line is the report's size.
    disk::make_file(root + "/file" + std::to_string(1000 + i) + ".tmp");
  }
  const Result r = run({root}, {.input = "yes\n", .out_writes = true});
  EXPECT_EQ(r.status, 0);
  const std::size_t line = crlf("Deleted:  " + root + "/file1000.tmp\n").size();
  ASSERT_EQ(r.out.size(), screen(root).size() + kAccepted.size() + kFiles * line);
  // The screen and the answer's line at "yes", then full buffers, then the rest at the end.
  std::vector<std::size_t> expected = {screen(root).size() + kAccepted.size()};
  // Each round takes off the block just added. With lines of 50 bytes the 10000 bytes split into
  // 5120 and 4880; a report that fills its last block exactly is followed by no empty write.
  for (std::size_t left = kFiles * line; left > 0; left -= expected.back()) {
    expected.push_back(std::min<std::size_t>(left, 5120));
  }
  EXPECT_EQ(r.out_writes, expected);
}

TEST_F(EndToEnd, FileThatReceivesTheReportIsNeverDeleted) {
  const std::string report = root + "/report.tmp";
  disk::make_file(root + "/other.tmp");
  const Result r = run({root}, {.input = "yes\n", .stdout_file = report});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(disk::exists(report));
  // Standard output went to this file, so the report is read from it and not from r.out.
  const std::string text = disk::read_file(report);
  EXPECT_NE(text.find(crlf("Could not delete:\t" + report + "\n")), std::string::npos) << text;
  EXPECT_NE(text.find(crlf("Deleted:  " + root + "/other.tmp\n")), std::string::npos) << text;
  EXPECT_FALSE(disk::exists(root + "/other.tmp"));
}

// --- What a POSIX host alone can arrange: another user, a private mount namespace ---------------

#ifndef _WIN32
TEST_F(EndToEnd, DeletionThatFailsIsReportedAndTheWalkGoesOn) {
  if (!disk::running_as_root()) {
    GTEST_SKIP() << "needs root, to run the program as another user who may not delete";
  }
  disk::make_dir(root + "/locked");
  disk::make_file(root + "/locked/a.tmp", "", 0444);
  disk::make_dir(root + "/open");
  disk::make_file(root + "/open/b.tmp");
  // Lets the other user pass through the temporary directory to reach root.
  disk::set_mode(tmp.path(), 0755);
  disk::give_to_nobody(root + "/open");
  disk::give_to_nobody(root);
  // The user may list it but not delete in it.
  ASSERT_EQ(::lchown((root + "/locked").c_str(), 0, 0), 0);
  // Deleting a file takes write permission on its directory, which this user lacks in locked.
  // Changing the mode takes ownership of the file, which the user lacks too, so a retry cannot
  // help either.
  ASSERT_EQ(::lchown((root + "/locked/a.tmp").c_str(), 0, 0), 0);

  const Result r = run({root}, {.input = "yes\n",
                                .in_child = testing_process::become_nobody,
                                .program = disk::program_for_nobody(tmp.path())});
  // A file that could not be deleted gets its line on standard output and leaves the exit status
  // at 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(crlf("Could not delete:\t" + root + "/locked/a.tmp\n")), std::string::npos);
  EXPECT_NE(r.out.find(crlf("Deleted:  " + root + "/open/b.tmp\n")), std::string::npos);
  EXPECT_TRUE(disk::exists(root + "/locked/a.tmp"));
  EXPECT_EQ(disk::mode_of(root + "/locked/a.tmp"), 0444u) << "not the user's to change";
}

// A mode change reaches every hard link of the file, wherever it is: it must not outlive a
// deletion that did not happen.
TEST_F(EndToEnd, ModeMadeWritableForARetryIsPutBackWhenTheRetryFailsToo) {
  if (!disk::running_as_root()) {
    GTEST_SKIP() << "needs root, to run the program as a user who owns a file it may not delete";
  }
  const std::string outside = tmp / "outside.txt";
  disk::make_dir(root + "/locked");
  disk::make_file(outside, "precious", 0444);
  // Both names now belong to one file with one mode. Its owner may change that mode, unlike in the
  // test above, but still cannot remove the name from locked.
  ASSERT_EQ(::link(outside.c_str(), (root + "/locked/a.tmp").c_str()), 0);
  disk::set_mode(tmp.path(), 0755);
  disk::give_to_nobody(root);
  // The owner of a.tmp may not delete in it.
  ASSERT_EQ(::lchown((root + "/locked").c_str(), 0, 0), 0);

  const Result r = run({root}, {.input = "yes\n",
                                .in_child = testing_process::become_nobody,
                                .program = disk::program_for_nobody(tmp.path())});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(crlf("Could not delete:\t" + root + "/locked/a.tmp\n")), std::string::npos);
  EXPECT_EQ(disk::mode_of(outside), 0444u);
}

TEST_F(EndToEnd, BusyFileGetsNoModeChange) {
  if (!disk::running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string outside = tmp / "outside.txt";
  disk::make_file(outside, "precious", 0444);
  disk::make_file(root + "/busy.tmp", "", 0444);
  const std::string target = root + "/busy.tmp";
  // The mounts are made private first, so that the bind mount does not spread beyond the child's
  // namespace. After it, busy.tmp stands for outside.txt, and a mode change made through the tree
  // would land on the file outside.
  const Result r =
      run({root}, {.input = "yes\n", .in_child = [outside, target] {
                     // A file that is a mount point cannot be deleted (EBUSY).
                     if (::unshare(CLONE_NEWNS) != 0 ||
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         ::mount(outside.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                       ::_exit(125);
                     }
                   }});
  // The program's own runs here end with 0 or 1, so 125 can only come from the setup in the child.
  if (r.status == 125) GTEST_SKIP() << "this machine gives no private mount namespace";
  EXPECT_EQ(
      r, (Result{screen(root) + kAccepted + crlf("Could not delete:\t" + target + "\n"), "", 0}));
  EXPECT_EQ(disk::mode_of(outside), 0444u) << "the mount source outside the tree";
}

TEST_F(EndToEnd, DeletionOnAReadOnlyFileSystemIsReported) {
  if (!disk::running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  disk::make_file(root + "/a.tmp", "", 0444);
  // A lambda cannot capture a member by itself, so the path is copied to a local variable first.
  const std::string where = root;
  // Two mounts are needed for a read-only view: Linux ignores the read-only flag while it makes a
  // bind mount and applies it on the remount.
  const Result r =
      run({root}, {.input = "yes\n", .in_child = [where] {
                     // Only this process sees the read-only mount.
                     if (::unshare(CLONE_NEWNS) != 0 ||
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         ::mount(where.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                         ::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                                 nullptr) != 0) {
                       ::_exit(125);
                     }
                   }});
  if (r.status == 125) GTEST_SKIP() << "this machine gives no private mount namespace";
  EXPECT_EQ(r, (Result{screen(root) + kAccepted + crlf("Could not delete:\t" + root + "/a.tmp\n"),
                       "", 0}));
  EXPECT_TRUE(disk::exists(root + "/a.tmp"));
  EXPECT_EQ(disk::mode_of(root + "/a.tmp"), 0444u);
}

#endif

}  // namespace
