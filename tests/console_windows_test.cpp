// The built program on a Windows host (under wine in the project's own runs), on real temporary
// trees: what it takes from the system around the walk. Its arguments as the system holds them,
// start paths that are drive-relative or longer than MAX_PATH, the pipes of terminals, and Ctrl-C,
// a logoff and a shutdown while its report does not get out.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/disk.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace {

namespace disk = testing_disk;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing_process::crlf;
using testing_process::Result;
using testing_process::run;
using testing_text::narrow;
using testing_text::wide;

// The full path that Windows makes of `path`, with backslashes.
std::string full_path_of(const std::string& path) {
  std::wstring full(32768, L'\0');
  const DWORD length =
      GetFullPathNameW(wide(path).c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  full.resize(length < full.size() ? length : 0);
  return narrow(full);
}

// Whether `out` shows the Drive/Path line of `typed` with `full` beside it, with or without the
// final backslash that some systems give the current directory of a drive.
bool shows_full_path(const std::string& out, const std::string& typed, const std::string& full) {
  const std::string line = "Drive/Path: " + typed + " (" + full;
  return out.find(crlf(line + ")\n")) != std::string::npos ||
         (full.back() != '\\' && out.find(crlf(line + "\\)\n")) != std::string::npos);
}

// `path` in the form that has no length limit, for the test's own files.
std::string without_limit(const std::string& path) {
  return "\\\\?\\" + full_path_of(path);
}

class WindowsConsole : public ::testing::Test {
 protected:
  disk::TempDir tmp;
  std::string root = tmp / "root";
  void SetUp() override { disk::make_dir(root); }
};

// Before Windows 10 version 1903, which ignores the manifest, main()'s arguments come through the
// ANSI code page with its best-fit mapping: a fullwidth solidus becomes '/', and the walk would
// run in bf/a. The copy without the manifest shows that.
TEST_F(WindowsConsole, StartPathWithALookAlikeOfASeparatorIsWalkedAsTypedWithOrWithoutManifest) {
  const std::string look_alike = root +
                                 "/bf\xEF\xBC\x8F"
                                 "a";  // U+FF0F FULLWIDTH SOLIDUS
  disk::make_dir(root + "/bf");
  disk::make_dir(root + "/bf/a");
  disk::make_file(root + "/bf/a/x.tmp");
  disk::make_dir(look_alike);
  for (const std::string program : {testing_process::program(), MORVANTE_WITHOUT_MANIFEST}) {
    disk::make_file(look_alike + "/y.tmp");
    const Result r = run({look_alike}, {.input = "yes\n", .program = program});
    EXPECT_EQ(r.status, 0) << program;
    EXPECT_THAT(r.out, HasSubstr(crlf("Drive/Path: " + look_alike + "\n"))) << program;
    EXPECT_THAT(r.out, EndsWith(crlf("\n\nDeleted:  " + look_alike + "/y.tmp\n"))) << program;
    EXPECT_FALSE(disk::exists(look_alike + "/y.tmp")) << program;
    EXPECT_TRUE(disk::exists(root + "/bf/a/x.tmp")) << program;
  }
}

// A lone surrogate would have become U+FFFD, and the walk would have run in a directory of that
// name.
TEST_F(WindowsConsole, StartPathThatIsNotValidUtf16NamesNothing) {
  const std::string replaced = root + "/a\xEF\xBF\xBD";  // U+FFFD
  disk::make_dir(replaced);
  disk::make_file(replaced + "/x.tmp");
  const std::string lone = root + "/a\xED\xA0\x80";  // U+D800 alone, as the test support passes it
  for (const std::string program : {testing_process::program(), MORVANTE_WITHOUT_MANIFEST}) {
    const Result r = run({lone}, {.input = "yes\n", .program = program});
    EXPECT_EQ(r.status, 1) << program;
    EXPECT_EQ(r.err, crlf(lone + ": Invalid argument\n")) << program;
    EXPECT_TRUE(disk::exists(replaced + "/x.tmp")) << program;
  }
}

// "c:" and "c:dir" are relative to the current directory of drive C, which only cmd.exe keeps
// for any drive but the current one: the screen says which directory that is. Each path is
// answered "yes" only once the screen has shown it to name the test's own tree.
TEST_F(WindowsConsole, DriveRelativeStartPathIsShownWithTheFullPathItNames) {
  disk::make_dir(root + "/sub");
  disk::make_file(root + "/x.tmp");
  disk::make_file(root + "/sub/y.tmp");
  const std::string full = full_path_of(root);
  ASSERT_EQ(full.substr(1, 2), ":\\");
  const std::string drive = full.substr(0, 2);
  struct Case {
    std::string typed;
    std::string full;
    std::string deleted;
  };
  // The deeper first, so that each deletes a file of its own.
  const std::vector<Case> cases = {
      {drive + "sub", full + "\\sub", drive + "sub/y.tmp"},
      {drive, full, drive + "x.tmp"},
  };
  for (const Case& c : cases) {
    const Result shown = run({c.typed}, {.input = "no\n", .working_directory = root});
    ASSERT_TRUE(shows_full_path(shown.out, c.typed, c.full)) << shown.out;
    const Result r = run({c.typed}, {.input = "yes\n", .working_directory = root});
    EXPECT_EQ(r.status, 0) << c.typed;
    EXPECT_THAT(r.out, EndsWith(crlf("\n\nDeleted:  " + c.deleted + "\n"))) << "as typed";
  }
  EXPECT_FALSE(disk::exists(root + "/x.tmp"));
  EXPECT_FALSE(disk::exists(root + "/sub/y.tmp"));
  const Result absolute = run({root}, {.input = "no\n"});
  EXPECT_THAT(absolute.out, HasSubstr(crlf("Drive/Path: " + root + "\n")))
      << "a path that shows what it names is shown alone";
}

// Started with another drive current, "c:" is the directory that the variable "=C:" names, and
// the drive's root without it: what "morvante c:" walks when started from anything but cmd.exe.
// The root is only shown, and answered "no".
TEST_F(WindowsConsole, DriveRelativeStartPathOfAnotherDriveIsItsVariablesDirectoryOrItsRoot) {
  disk::make_file(root + "/x.tmp");
  const std::string full = full_path_of(root);
  const std::string drive = full.substr(0, 2);
  std::string other;
  const DWORD drives = GetLogicalDrives();
  for (char letter = 'Z'; letter > 'A' && other.empty(); --letter) {
    if ((drives & (1U << (letter - 'A'))) != 0 && letter != (drive[0] & ~0x20)) other = {letter};
  }
  if (other.empty()) GTEST_SKIP() << "no drive but " << drive << " to start on";
  const std::string elsewhere = other + ":\\";
  const std::string variable = "=" + std::string(1, static_cast<char>(drive[0] & ~0x20)) + ":";

  const Result root_shown = run(
      {drive}, {.input = "no\n", .working_directory = elsewhere, .environment = {{variable, ""}}});
  EXPECT_TRUE(shows_full_path(root_shown.out, drive,
                              std::string(1, static_cast<char>(drive[0] & ~0x20)) + ":\\"))
      << root_shown.out;
  EXPECT_EQ(root_shown.status, 1);

  const testing_process::Options in_variable = {.working_directory = elsewhere,
                                                .environment = {{variable, full}}};
  testing_process::Options shown_options = in_variable;
  shown_options.input = "no\n";
  const Result shown = run({drive}, shown_options);
  ASSERT_TRUE(shows_full_path(shown.out, drive, full)) << shown.out;
  testing_process::Options walk_options = in_variable;
  walk_options.input = "yes\n";
  const Result r = run({drive}, walk_options);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, EndsWith(crlf("\n\nDeleted:  " + drive + "x.tmp\n")));
  EXPECT_FALSE(disk::exists(root + "/x.tmp"));
}

// A relative start path of 150 bytes below a current directory of 200 characters: more than
// MAX_PATH in all, which Windows opens only in the form without a limit. (Wine has no such limit
// to show.)
TEST_F(WindowsConsole, RelativeStartPathWhoseFullPathIsLongerThanMaxPathIsWalked) {
  std::string current = root;
  while (full_path_of(current).size() < 200) {
    current += "/" + std::string(20, 'c');
    disk::make_dir(without_limit(current));
  }
  std::string relative;
  for (char name = 'a'; relative.size() < 150; ++name) {
    relative += (relative.empty() ? "" : "/") + std::string(30, name);
    disk::make_dir(without_limit(current + "/" + relative));
  }
  ASSERT_GT(full_path_of(current + "/" + relative).size(), std::size_t{MAX_PATH});
  const std::string file = without_limit(current + "/" + relative + "/x.tmp");
  disk::make_file(file);
  const Result r = run({relative}, {.input = "yes\n", .working_directory = full_path_of(current)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, EndsWith(crlf("\n\nDeleted:  " + relative + "/x.tmp\n")));
  EXPECT_FALSE(disk::exists(file));
}

// Git Bash and other MSYS or Cygwin terminals give a program a pipe, not a console: one named as
// their pseudo terminal is a terminal for the program (each print written at once, a path's
// control bytes and the characters that reorder text shown as '?': mintty lays text out both
// ways), but it still takes bytes, not a console's text.
TEST_F(WindowsConsole, PipeOfAnMsysTerminalIsATerminalThatTakesBytes) {
  // Not there: the screen is enough.
  const std::string start = root + "/caf\xC3\xA9\x1B[2J\xE2\x80\xAEgpj";
  const std::string key = std::to_string(GetCurrentProcessId()) + "d0e1";
  struct Case {
    std::string pipe_name;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {"msys-" + key + "-pty0-to-master", true},
      {"cygwin-" + key + "-pty1-to-master", true},
      {"morvante-test-" + key + "-to-master", false},
  };
  for (const Case& c : cases) {
    const Result r =
        run({start}, {.input = "no\n", .out_writes = true, .out_pipe_name = c.pipe_name});
    EXPECT_EQ(r.status, 1) << c.pipe_name;
    const std::string shown =
        root + "/caf\xC3\xA9" + (c.terminal ? "?[2J?" : "\x1B[2J\xE2\x80\xAE") + "gpj";
    EXPECT_THAT(r.out, HasSubstr(crlf("Drive/Path: " + shown + "\n"))) << c.pipe_name;
    // 15 empty lines, 7 lines of text and the prompt, "Program aborted": one write each on a
    // terminal, one write in all elsewhere.
    EXPECT_EQ(r.out_writes.size(), c.terminal ? 24u : 1u) << c.pipe_name;
  }
}

// Standard output and standard error are pipes of 4 KiB that nobody reads while the program runs:
// the report of 400 files fills the first, and what that did not take fills the second. Ctrl-C
// cuts short the write under way, and every later write that waits for about a second, so that
// the program ends as an interrupted console program, whatever it was doing when the event came.
TEST_F(WindowsConsole, CtrlCEndsTheRunThoughNeitherOutputTakesTheReport) {
  for (int i = 0; i < 400; ++i) disk::make_file(root + "/file" + std::to_string(1000 + i) + ".tmp");
  testing_process::InConsole program({root}, 4096);
  program.write_input("yes\n");
  // Standard output is a pipe, so nothing reaches it before the answer is in, and the program's
  // console events are its own from then on. (Bounded only so that a program that never gets
  // there fails the test instead of hanging it.)
  for (int tries = 0; tries < 6000 && program.output_waiting() == 0; ++tries) Sleep(10);
  ASSERT_GT(program.output_waiting(), 0U) << "no answer taken";
  ASSERT_TRUE(program.send_ctrl_c());
  int status = 0;
  const bool ended = program.wait_for_exit(status);
  ASSERT_TRUE(ended) << "still waiting for a reader";
  EXPECT_EQ(static_cast<unsigned>(status), 0xC000013AU) << "STATUS_CONTROL_C_EXIT";
  EXPECT_THAT(program.read_output(), HasSubstr(crlf("Drive/Path: " + root + "\n")));
}

// The lines of `text` that end in "\r\n" and begin with "Deleted:  ".
std::vector<std::string> deleted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end = 0; (end = text.find("\r\n", at)) != std::string::npos;
       at = end + 2) {
    const std::string line = text.substr(at, end - at);
    if (line.rfind("Deleted:  ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// A logoff and a shutdown reach a console program that loads no user32, and end it a few seconds
// later as a closed window does: the walk stops between two files, and each file deleted has its
// line, on standard output or, where that takes no more, on standard error. The event comes once
// the report has filled most of a pipe of 16 KiB that nobody reads (a write of 5 KiB waits
// there, under wine without taking anything): lines are held.
TEST_F(WindowsConsole, LogoffAndShutdownStopTheWalkAndKeepTheReportWhole) {
  constexpr unsigned long kPipe = 16384;
  for (const DWORD event : {DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}}) {
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) {
      names.push_back("file" + std::to_string(1000 + i) + ".tmp");
      disk::make_file(root + "/" + names.back());
    }
    testing_process::InConsole program({root}, kPipe);
    program.write_input("yes\n");
    // Bounded only so that a program that never fills the pipe fails the test.
    for (int tries = 0; tries < 6000 && program.output_waiting() < kPipe * 3 / 4; ++tries) {
      Sleep(10);
    }
    ASSERT_GT(program.output_waiting(), 0U) << "no answer taken";
    ASSERT_TRUE(program.send_event(event)) << event;
    int status = 0;
    ASSERT_TRUE(program.wait_for_exit(status)) << event;
    EXPECT_EQ(static_cast<unsigned>(status), 0xC000013AU) << event;
    std::vector<std::string> reported = deleted_lines(program.read_output());
    for (const std::string& line : deleted_lines(program.read_errors())) reported.push_back(line);
    std::vector<std::string> deleted;
    for (const std::string& name : names) {
      if (!disk::exists(root + "/" + name)) deleted.push_back("Deleted:  " + root + "/" + name);
    }
    EXPECT_FALSE(deleted.empty()) << event;
    EXPECT_LT(deleted.size(), names.size()) << event << ": the walk went on to its end";
    EXPECT_THAT(reported, ::testing::UnorderedElementsAreArray(deleted)) << event;
    for (const std::string& name : names) DeleteFileW(wide(root + "/" + name).c_str());
  }
}

}  // namespace
