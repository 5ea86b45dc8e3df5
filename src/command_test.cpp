// The whole command over the in-memory host: transcripts, exit statuses and what is touched.
#include "command.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cleaner.hpp"
#include "host/fake_host.hpp"
#include "messages.hpp"

namespace command {
namespace {

class CommandTest : public ::testing::Test {
 protected:
  int run_with(std::vector<const char*> args, const std::string& input) {
    host.input = input;
    args.insert(args.begin(), "morvante");
    return run(static_cast<int>(args.size()), args.data(), host);
  }
  // Operations that change or could change the tree.
  int changes() { return host.calls["make_writable_at"] + host.calls["remove_at"]; }

  host::FakeHost host;
};

TEST_F(CommandTest, NoAnswerOrNoChangesNothingAndEndsWithStatusOne) {
  host.mkdir("/t");
  host.file("/t/a.tmp");
  for (const std::string input : {"", "no", "maybe\n", "NO yes"}) {
    host.output.clear();
    EXPECT_EQ(run_with({"/t"}, input), 1) << input;
    EXPECT_EQ(host.output.substr(host.output.size() - 17), "Program aborted\r\n") << input;
    EXPECT_EQ(host.calls["open_directory"] + host.calls["status"], 0) << "nothing walked";
    EXPECT_EQ(changes(), 0);
  }
}

// A user trusts the screen: a mask that deletes files but is not shown would lose them.
TEST_F(CommandTest, FilesLineNamesEveryMaskThatDeletes) {
  EXPECT_EQ(run_with({"/t"}, "no"), 1);
  const std::size_t at = host.output.find("Files:");
  ASSERT_NE(at, std::string::npos);
  std::istringstream line(host.output.substr(at, host.output.find("\r\n", at) - at));
  std::set<std::string> shown;
  for (std::string word; line >> word;) shown.insert(word);
  for (const char* mask : cleaner::refmasks) {
    if (*mask != '\0') {
      EXPECT_EQ(shown.count(mask), 1u) << mask;
    }
  }
}

TEST_F(CommandTest, ReportLinesAreWrittenOnlyWhenTheBufferIsFullAndAtTheEnd) {
  host.mkdir("/t");
  for (int i = 0; i < 300; ++i) host.file("/t/file" + std::to_string(1000 + i) + ".tmp");
  EXPECT_EQ(run_with({"/t"}, "yes\n"), 0);
  // The screen goes out once, when the answer is in; then 300 lines of 27 bytes go out as one
  // full buffer and the rest at the end.
  ASSERT_EQ(host.output_writes.size(), 3u);
  EXPECT_EQ(host.output.find("Deleted:"), host.output_writes[0]);
  EXPECT_EQ(host.output_writes[1], 5120u);
  EXPECT_EQ(host.output_writes[2], 300u * 27u - 5120u);
}

TEST_F(CommandTest, OnATerminalEachPrintIsOneWrite) {
  host.stdout_terminal = true;
  host.mkdir("/t");
  host.file("/t/a.tmp");
  EXPECT_EQ(run_with({"/t"}, "yes"), 0);
  // 15 empty lines, 7 lines of text and the prompt, "\n\n", one report line.
  EXPECT_EQ(host.output_writes.size(), 15u + 8u + 1u + 1u);
  const std::string end = "\r\n\r\nDeleted:  /t/a.tmp\r\n";
  EXPECT_EQ(host.output.substr(host.output.size() - end.size()), end);
}

TEST_F(CommandTest, FailedWalkIsReportedOnStandardErrorWithStatusOne) {
  EXPECT_EQ(run_with({"/missing"}, "yes"), 1);
  EXPECT_EQ(host.errors, "/missing: No such file or directory\r\n");
}

TEST_F(CommandTest, HostThatRefusesToWalkSaysWhyAfterYesAndTouchesNothing) {
  host.mkdir("/t");
  host.file("/t/a.tmp");
  host.refusal = "morvante: not here";
  EXPECT_EQ(run_with({"/t"}, "yes"), 1);
  EXPECT_EQ(host.errors, "morvante: not here\r\n");
  EXPECT_EQ(host.output.substr(host.output.size() - 6), "\a \r\n\r\n")
      << "the prompt, then the answer's line";
  EXPECT_EQ(host.calls["open_directory"] + host.calls["status"], 0) << "nothing walked";
  EXPECT_EQ(changes(), 0);
  EXPECT_TRUE(host.exists("/t/a.tmp"));
}

// A file that receives the report must be known before anything is deleted: one whose identity
// cannot be learnt could be among the files that the walk deletes.
TEST_F(CommandTest, StreamWhoseFileCannotBeIdentifiedStopsTheRunBeforeTheWalk) {
  for (const std::string stream : {"1", "2"}) {
    host::FakeHost fresh;
    fresh.mkdir("/t");
    fresh.file("/t/a.tmp");
    fresh.fail("stream_target", stream, host::err::kAccess);
    fresh.input = "yes";
    const char* const args[] = {"morvante", "/t"};
    EXPECT_EQ(run(2, args, fresh), 1) << stream;
    EXPECT_EQ(fresh.errors, std::string("morvante: ") +
                                (stream == "1" ? "standard output" : "standard error") +
                                ": Permission denied\r\n");
    EXPECT_EQ(fresh.calls["open_directory"] + fresh.calls["remove_at"], 0) << "nothing walked";
    EXPECT_TRUE(fresh.exists("/t/a.tmp"));
  }
}

TEST_F(CommandTest, StandardOutputThatCannotBeWrittenIsAFailure) {
  host.mkdir("/t");
  host.file("/t/a.tmp");
  host.fail("write", "1", host::err::kDiskFull);
  EXPECT_EQ(run_with({"/t"}, "yes"), 1);
  EXPECT_EQ(host.errors, "morvante: standard output: Disk full\r\n");
}

// Windows hands main() its arguments through a code page; the host's own are the ones that count.
TEST_F(CommandTest, StartPathIsTheHostsArgumentNotMainsOwn) {
  host.mkdir("/t");
  host.file("/t/a.tmp");
  host.mkdir("/mangled");
  host.file("/mangled/b.tmp");
  host.system_arguments = {"morvante", "/t", "ignored"};
  EXPECT_EQ(run_with({"/mangled"}, "yes"), 0);
  EXPECT_NE(host.output.find("Drive/Path: /t\r\n"), std::string::npos);
  EXPECT_FALSE(host.exists("/t/a.tmp"));
  EXPECT_TRUE(host.exists("/mangled/b.tmp"));
  host = host::FakeHost();
  host.system_arguments = {"morvante"};
  EXPECT_EQ(run_with({"/mangled"}, "no"), 1);
  EXPECT_NE(host.output.find("Drive/Path: c:/\r\n"), std::string::npos) << "no start path given";
}

TEST_F(CommandTest, ArgumentsThatCannotBeHadEndTheRunBeforeTheScreen) {
  host.mkdir("/t");
  host.file("/t/a.tmp");
  host.fail("arguments", "", host::err::kNoMemory);
  EXPECT_EQ(run_with({"/t"}, "yes"), 1);
  EXPECT_EQ(host.output, "");
  EXPECT_EQ(host.errors, "morvante: command line: Not enough memory\r\n");
  EXPECT_EQ(host.calls["read"] + host.calls["open_directory"] + host.calls["status"], 0);
  EXPECT_TRUE(host.exists("/t/a.tmp"));
}

// "c:" is the current directory of drive C, which only cmd.exe keeps: elsewhere it is C:\.
TEST_F(CommandTest, StartPathResolvedAgainstWhatItDoesNotShowIsShownWithWhatItNames) {
  const auto make_host = [this] {
    host = host::FakeHost();
    host.paths = host::kWindowsPaths;
    host.implied_full_paths = {{"c:", "C:\\Users\\me\\work"},
                               {"c:sub", "C:\\Users\\me\\work\\sub"}};
  };
  make_host();
  host.mkdir("c:");
  host.file("c:/x.tmp");
  EXPECT_EQ(run_with({"c:"}, "yes"), 0);
  EXPECT_NE(host.output.find("Drive/Path: c: (C:\\Users\\me\\work)\r\nFiles:"), std::string::npos);
  EXPECT_NE(host.output.find("\r\nDeleted:  c:x.tmp\r\n"), std::string::npos) << "as typed";
  make_host();
  host.mkdir("c:sub");  // the fake's name for it
  host.file("c:sub/y.tmp");
  EXPECT_EQ(run_with({"c:sub"}, "yes"), 0);
  EXPECT_NE(host.output.find("Drive/Path: c:sub (C:\\Users\\me\\work\\sub)\r\n"),
            std::string::npos);
  EXPECT_NE(host.output.find("\r\nDeleted:  c:sub/y.tmp\r\n"), std::string::npos);
}

TEST_F(CommandTest, FullPathShownBesideTheStartPathIsAPathToo) {
  host.stdout_terminal = true;
  host.mkdir("/t");
  host.implied_full_paths = {{"/t", "C:\\a\x1b[2Jb\nc"}};
  EXPECT_EQ(run_with({"/t"}, "no"), 1);
  EXPECT_NE(host.output.find("Drive/Path: /t (C:\\a?[2Jb?c)\r\n"), std::string::npos);
}

TEST_F(CommandTest, StartPathWhoseFullPathCannotBeToldIsShownAsTyped) {
  host.mkdir("/t");
  host.file("/t/a.tmp");
  host.implied_full_paths = {{"/t", "/somewhere"}};
  host.fail("implied_full_path", "/t", host::err::kNoMemory);
  EXPECT_EQ(run_with({"/t"}, "yes"), 0);
  EXPECT_NE(host.output.find("Drive/Path: /t\r\n"), std::string::npos);
  EXPECT_FALSE(host.exists("/t/a.tmp"));
}

}  // namespace
}  // namespace command

namespace command {
namespace {

TEST_F(CommandTest, SignalStopsTheWalkBetweenTwoFilesWritesTheReportAndEndsByIt) {
  host.mkdir("/t");
  for (const char* name : {"a.tmp", "b.tmp", "c.tmp"}) host.file(std::string("/t/") + name);
  host.before = [&](const std::string& operation, const std::string& name) {
    if (operation == "remove_at" && name == "b.tmp") host.pending_signal = 15;
  };
  try {
    run_with({"/t"}, "yes");
    ADD_FAILURE() << "the run should have ended by the signal";
  } catch (const host::FakeHost::Ended& ended) {
    EXPECT_EQ(ended.signal, 15);
  }
  EXPECT_TRUE(host.signals_caught);
  const std::string end = "Deleted:  /t/a.tmp\r\nDeleted:  /t/b.tmp\r\n";
  EXPECT_EQ(host.output.substr(host.output.size() - end.size()), end);
  EXPECT_TRUE(host.exists("/t/c.tmp"));
}

TEST_F(CommandTest, SignalsAreCaughtOnlyOnceTheUserHasSaidYes) {
  EXPECT_EQ(run_with({"/t"}, "no"), 1);
  EXPECT_FALSE(host.signals_caught) << "before that, a signal simply ends the program";
}

TEST_F(CommandTest, RefusedWritesFailFromTheVeryStart) {
  EXPECT_EQ(run_with({"/t"}, "no"), 1);
  ASSERT_FALSE(host.log.empty());
  EXPECT_EQ(host.log.front(), "make_refused_writes_fail ");
}

TEST_F(CommandTest, SignalDuringTheLastWriteStillEndsTheRunByIt) {
  host.mkdir("/t");
  host.file("/t/a.tmp");
  host.before = [&](const std::string& operation, const std::string& name) {
    if (operation == "write" && name == "1" && host.calls["remove_at"] == 1) host.note_signal(1);
  };
  try {
    run_with({"/t"}, "yes");
    ADD_FAILURE() << "the run should have ended by the signal";
  } catch (const host::FakeHost::Ended& ended) {
    EXPECT_EQ(ended.signal, 1);
  }
  const std::string end = "Deleted:  /t/a.tmp\r\n";
  EXPECT_EQ(host.output.substr(host.output.size() - end.size()), end);
}

// Standard output fails after the given count of writes (the screen is the first).
class FailingOutput : public CommandTest {
 protected:
  void fail_after(int writes, int code) {
    host.before = [this, writes, code](const std::string& operation, const std::string& name) {
      if (operation == "write" && name == "1" && host.calls["write"] == writes + 1) {
        host.fail("write", "1", code);
      }
    };
  }
};

TEST_F(FailingOutput, AfterDeletionsBeganLinesNotWrittenGoToStandardErrorBeforeTheMessage) {
  for (const int code : {host::err::kDiskFull, host::err::kFileTooLarge, host::err::kBrokenPipe}) {
    SCOPED_TRACE(code);
    host = host::FakeHost();
    host.mkdir("/t");
    for (int i = 0; i < 400; ++i) host.file("/t/file" + std::to_string(1000 + i) + ".tmp");
    fail_after(2, code);  // the screen and one full buffer of report lines
    EXPECT_EQ(run_with({"/t"}, "yes"), 1);
    const std::string message = "morvante: standard output: " + messages::message(code) + "\r\n";
    ASSERT_GE(host.errors.size(), message.size());
    EXPECT_EQ(host.errors.substr(host.errors.size() - message.size()), message);
    // Written or passed on, every deletion has its line, once and whole: a line that standard
    // output took only the first bytes of is passed on whole.
    const std::string written = host.output.substr(host.output_writes[0]);
    const std::string whole_lines = written.substr(0, written.rfind("\r\n") + 2);
    const std::string passed_on = host.errors.substr(0, host.errors.size() - message.size());
    EXPECT_EQ(passed_on.rfind(written.substr(whole_lines.size()), 0), 0u);
    const std::string report = whole_lines + passed_on;
    std::string expected;
    for (int i = 0; i < 400; ++i) {
      const std::string path = "/t/file" + std::to_string(1000 + i) + ".tmp";
      if (!host.exists(path)) expected += "Deleted:  " + path + "\r\n";
    }
    EXPECT_EQ(report, expected);
    EXPECT_GT(host.output.size(), host.output_writes[0]) << "a full buffer went out first";
    EXPECT_TRUE(host.exists("/t/file1399.tmp")) << "the walk stopped";
  }
}

TEST_F(FailingOutput, BeforeDeletionsNothingIsPassedOn) {
  host.mkdir("/t");
  host.file("/t/a.tmp");
  fail_after(0, host::err::kBrokenPipe);
  EXPECT_EQ(run_with({"/t"}, "yes"), 1);
  EXPECT_EQ(host.errors, "morvante: standard output: Broken pipe\r\n");
  EXPECT_TRUE(host.exists("/t/a.tmp"));
}

TEST_F(CommandTest, PathsShownOnATerminalHaveNoControlBytes) {
  const std::string start = "/t\x1b[2J";
  const std::string name = "a\x1b]0;x\a.tmp";
  const std::string missing = start + "/missing\x7f";
  for (const bool out_terminal : {false, true}) {
    for (const bool err_terminal : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "terminal: output " << out_terminal << ", error " << err_terminal);
      for (const std::string& argument : {start, missing}) {
        host = host::FakeHost();
        host.stdout_terminal = out_terminal;
        host.stderr_terminal = err_terminal;
        host.mkdir(start);
        host.file(start + "/" + name);
        EXPECT_EQ(run_with({argument.c_str()}, "yes"), argument == start ? 0 : 1);

        const std::string shown = out_terminal ? "/t?[2J" : start;
        EXPECT_NE(host.output.find("Drive/Path: " + shown), std::string::npos);
        // The prompt's bell and the tabs of the masks are the program's own.
        EXPECT_NE(host.output.find("*.chk\t*.fix"), std::string::npos);
        EXPECT_NE(host.output.find("ENTER:\a "), std::string::npos);
        if (argument == start) {
          const std::string line =
              "Deleted:  " + shown + "/" + (out_terminal ? "a?]0;x?.tmp" : name) + "\r\n";
          EXPECT_EQ(host.output.substr(host.output.size() - line.size()), line);
        } else {
          EXPECT_EQ(host.errors, (err_terminal ? "/t?[2J/missing?" : missing) +
                                     ": No such file or directory\r\n");
        }
      }
    }
  }
}

}  // namespace
}  // namespace command
