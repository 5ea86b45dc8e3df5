// The whole command over the in-memory host: transcripts, exit statuses and what is touched.
#include "command.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cleaner.hpp"
#include "messages.hpp"
#include "support/fake_host.hpp"

namespace command {
namespace {

class CommandTest : public ::testing::Test {
 protected:
  int run_with(std::vector<const char*> args, const std::string& input) {
    host.streams.input = input;
    args.insert(args.begin(), "morvante");
    return run(static_cast<int>(args.size()), args.data(), host.system());
  }
  // Operations that change or could change the tree.
  int changes() { return host.record.calls["make_writable_at"] + host.record.calls["remove_at"]; }

  // A new host in place of the one used so far.
  void renew() {
    std::destroy_at(&host);
    std::construct_at(&host);
  }

  fake::Host host;
};

TEST_F(CommandTest, NoAnswerOrNoChangesNothingAndEndsWithStatusOne) {
  host.files.mkdir("/t");
  host.files.file("/t/a.tmp");
  for (const std::string input : {"", "no", "maybe\n", "NO yes"}) {
    host.streams.output.clear();
    EXPECT_EQ(run_with({"/t"}, input), 1) << input;
    EXPECT_EQ(host.streams.output.substr(host.streams.output.size() - 17), "Program aborted\r\n")
        << input;
    EXPECT_EQ(host.record.calls["open_directory"] + host.record.calls["status"], 0)
        << "nothing walked";
    EXPECT_EQ(changes(), 0);
  }
}

// A user trusts the screen: a mask that deletes files but is not shown would lose them.
TEST_F(CommandTest, FilesLineNamesEveryMaskThatDeletes) {
  EXPECT_EQ(run_with({"/t"}, "no"), 1);
  const std::size_t at = host.streams.output.find("Files:");
  ASSERT_NE(at, std::string::npos);
  std::istringstream line(
      host.streams.output.substr(at, host.streams.output.find("\r\n", at) - at));
  std::set<std::string> shown;
  for (std::string word; line >> word;) shown.insert(word);
  for (const char* mask : cleaner::refmasks) {
    if (*mask != '\0') {
      EXPECT_EQ(shown.count(mask), 1u) << mask;
    }
  }
}

TEST_F(CommandTest, ReportLinesAreWrittenOnlyWhenTheBufferIsFullAndAtTheEnd) {
  host.files.mkdir("/t");
  for (int i = 0; i < 300; ++i) host.files.file("/t/file" + std::to_string(1000 + i) + ".tmp");
  EXPECT_EQ(run_with({"/t"}, "yes\n"), 0);
  // The screen goes out once, when the answer is in; then 300 lines of 27 bytes go out as one
  // full buffer and the rest at the end.
  ASSERT_EQ(host.streams.output_writes.size(), 3u);
  EXPECT_EQ(host.streams.output.find("Deleted:"), host.streams.output_writes[0]);
  EXPECT_EQ(host.streams.output_writes[1], 5120u);
  EXPECT_EQ(host.streams.output_writes[2], 300u * 27u - 5120u);
}

// At an event after which the process is ended whatever the walk waits for (on Windows a closed
// console, a logoff, a shutdown), the host writes out from another thread what the report holds:
// here while the walk deletes the 101st file. Every line goes out once, and once the run is over
// the host may no longer reach the report.
TEST_F(CommandTest, HostMayWriteOutTheHeldReportWhileTheWalkIsBusyElsewhere) {
  host.files.mkdir("/t");
  for (int i = 0; i < 300; ++i) host.files.file("/t/file" + std::to_string(1000 + i) + ".tmp");
  std::string written_then;
  host.record.before = [&](const std::string& operation, const std::string& name) {
    if (operation != "remove_at" || name != "file1100.tmp") return;
    ASSERT_TRUE(host.process.close_write_out);
    host.process.close_write_out();
    written_then = host.streams.output;
  };
  EXPECT_EQ(run_with({"/t"}, "yes\n"), 0);
  const auto lines = [](const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("Deleted:"); at != std::string::npos;
         at = text.find("Deleted:", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(lines(written_then), 100u);
  EXPECT_TRUE(written_then.ends_with("Deleted:  /t/file1099.tmp\r\n"));
  EXPECT_EQ(lines(host.streams.output), 300u);
  EXPECT_EQ(host.streams.output.find(written_then), 0u);
  EXPECT_FALSE(host.process.close_write_out) << "taken back at the end";
}

TEST_F(CommandTest, OnATerminalEachPrintIsOneWrite) {
  host.streams.stdout_terminal = true;
  host.files.mkdir("/t");
  host.files.file("/t/a.tmp");
  EXPECT_EQ(run_with({"/t"}, "yes"), 0);
  // 15 empty lines, 7 lines of text and the prompt, "\n\n", one report line.
  EXPECT_EQ(host.streams.output_writes.size(), 15u + 8u + 1u + 1u);
  const std::string end = "\r\n\r\nDeleted:  /t/a.tmp\r\n";
  EXPECT_EQ(host.streams.output.substr(host.streams.output.size() - end.size()), end);
}

TEST_F(CommandTest, FailedWalkIsReportedOnStandardErrorWithStatusOne) {
  EXPECT_EQ(run_with({"/missing"}, "yes"), 1);
  EXPECT_EQ(host.streams.errors, "/missing: No such file or directory\r\n");
}

// A host that cannot keep the walk inside the tree (the Windows program under wine) refuses
// before the screen: no "yes" is asked for a walk that will not run.
TEST_F(CommandTest, HostThatRefusesToWalkSaysWhyBeforeTheScreenAndTouchesNothing) {
  host.files.mkdir("/t");
  host.files.file("/t/a.tmp");
  host.process.refusal = "morvante: not here";
  EXPECT_EQ(run_with({"/t"}, "yes"), 1);
  EXPECT_EQ(host.streams.errors, "morvante: not here\r\n");
  EXPECT_EQ(host.streams.output, "") << "no screen";
  EXPECT_EQ(host.record.calls["read"], 0) << "no answer taken";
  EXPECT_EQ(host.record.calls["open_directory"] + host.record.calls["status"], 0)
      << "nothing walked";
  EXPECT_EQ(changes(), 0);
  EXPECT_TRUE(host.files.exists("/t/a.tmp"));
}

// A file that receives the report must be known before anything is deleted: one whose identity
// cannot be learnt could be among the files that the walk deletes.
TEST_F(CommandTest, StreamWhoseFileCannotBeIdentifiedStopsTheRunBeforeTheWalk) {
  for (const std::string stream : {"1", "2"}) {
    fake::Host fresh;
    fresh.files.mkdir("/t");
    fresh.files.file("/t/a.tmp");
    fresh.streams.fail("stream_target", stream, host::err::kAccess);
    fresh.streams.input = "yes";
    const char* const args[] = {"morvante", "/t"};
    EXPECT_EQ(run(2, args, fresh.system()), 1) << stream;
    EXPECT_EQ(fresh.streams.errors, std::string("morvante: ") +
                                        (stream == "1" ? "standard output" : "standard error") +
                                        ": Permission denied\r\n");
    EXPECT_EQ(fresh.record.calls["open_directory"] + fresh.record.calls["remove_at"], 0)
        << "nothing walked";
    EXPECT_TRUE(fresh.files.exists("/t/a.tmp"));
  }
}

TEST_F(CommandTest, StandardOutputThatCannotBeWrittenIsAFailure) {
  host.files.mkdir("/t");
  host.files.file("/t/a.tmp");
  host.streams.fail("write", "1", host::err::kDiskFull);
  EXPECT_EQ(run_with({"/t"}, "yes"), 1);
  EXPECT_EQ(host.streams.errors, "morvante: standard output: Disk full\r\n");
}

// Windows hands main() its arguments through a code page; the host's own are the ones that count.
TEST_F(CommandTest, StartPathIsTheHostsArgumentNotMainsOwn) {
  host.files.mkdir("/t");
  host.files.file("/t/a.tmp");
  host.files.mkdir("/mangled");
  host.files.file("/mangled/b.tmp");
  host.process.system_arguments = {"morvante", "/t", "ignored"};
  EXPECT_EQ(run_with({"/mangled"}, "yes"), 0);
  EXPECT_NE(host.streams.output.find("Drive/Path: /t\r\n"), std::string::npos);
  EXPECT_FALSE(host.files.exists("/t/a.tmp"));
  EXPECT_TRUE(host.files.exists("/mangled/b.tmp"));
  renew();
  host.process.system_arguments = {"morvante"};
  EXPECT_EQ(run_with({"/mangled"}, "no"), 1);
  EXPECT_NE(host.streams.output.find("Drive/Path: c:/\r\n"), std::string::npos)
      << "no start path given";
}

TEST_F(CommandTest, ArgumentsThatCannotBeHadEndTheRunBeforeTheScreen) {
  host.files.mkdir("/t");
  host.files.file("/t/a.tmp");
  host.process.fail("arguments", "", host::err::kNoMemory);
  EXPECT_EQ(run_with({"/t"}, "yes"), 1);
  EXPECT_EQ(host.streams.output, "");
  EXPECT_EQ(host.streams.errors, "morvante: command line: Not enough memory\r\n");
  EXPECT_EQ(
      host.record.calls["read"] + host.record.calls["open_directory"] + host.record.calls["status"],
      0);
  EXPECT_TRUE(host.files.exists("/t/a.tmp"));
}

// "c:" is the current directory of drive C, which only cmd.exe keeps: elsewhere it is C:\.
TEST_F(CommandTest, StartPathResolvedAgainstWhatItDoesNotShowIsShownWithWhatItNames) {
  const auto make_host = [this] {
    renew();
    host.files.paths = host::kWindowsPaths;
    host.files.implied_full_paths = {{"c:", "C:\\Users\\me\\work"},
                                     {"c:sub", "C:\\Users\\me\\work\\sub"}};
  };
  make_host();
  host.files.mkdir("c:");
  host.files.file("c:/x.tmp");
  EXPECT_EQ(run_with({"c:"}, "yes"), 0);
  EXPECT_NE(host.streams.output.find("Drive/Path: c: (C:\\Users\\me\\work)\r\nFiles:"),
            std::string::npos);
  EXPECT_NE(host.streams.output.find("\r\nDeleted:  c:x.tmp\r\n"), std::string::npos) << "as typed";
  make_host();
  host.files.mkdir("c:sub");  // the fake's name for it
  host.files.file("c:sub/y.tmp");
  EXPECT_EQ(run_with({"c:sub"}, "yes"), 0);
  EXPECT_NE(host.streams.output.find("Drive/Path: c:sub (C:\\Users\\me\\work\\sub)\r\n"),
            std::string::npos);
  EXPECT_NE(host.streams.output.find("\r\nDeleted:  c:sub/y.tmp\r\n"), std::string::npos);
}

TEST_F(CommandTest, FullPathShownBesideTheStartPathIsAPathToo) {
  host.streams.stdout_terminal = true;
  host.files.mkdir("/t");
  host.files.implied_full_paths = {{"/t", "C:\\a\x1b[2Jb\nc"}};
  EXPECT_EQ(run_with({"/t"}, "no"), 1);
  EXPECT_NE(host.streams.output.find("Drive/Path: /t (C:\\a?[2Jb?c)\r\n"), std::string::npos);
}

TEST_F(CommandTest, StartPathWhoseFullPathCannotBeToldIsShownAsTyped) {
  host.files.mkdir("/t");
  host.files.file("/t/a.tmp");
  host.files.implied_full_paths = {{"/t", "/somewhere"}};
  host.record.fail("implied_full_path", "/t", host::err::kNoMemory);
  EXPECT_EQ(run_with({"/t"}, "yes"), 0);
  EXPECT_NE(host.streams.output.find("Drive/Path: /t\r\n"), std::string::npos);
  EXPECT_FALSE(host.files.exists("/t/a.tmp"));
}

}  // namespace
}  // namespace command

namespace command {
namespace {

TEST_F(CommandTest, SignalStopsTheWalkBetweenTwoFilesWritesTheReportAndEndsByIt) {
  host.files.mkdir("/t");
  for (const char* name : {"a.tmp", "b.tmp", "c.tmp"}) host.files.file(std::string("/t/") + name);
  host.record.before = [&](const std::string& operation, const std::string& name) {
    if (operation == "remove_at" && name == "b.tmp") host.signals.pending = 15;
  };
  try {
    run_with({"/t"}, "yes");
    ADD_FAILURE() << "the run should have ended by the signal";
  } catch (const fake::Process::Ended& ended) {
    EXPECT_EQ(ended.signal, 15);
  }
  EXPECT_TRUE(host.signals.caught);
  const std::string end = "Deleted:  /t/a.tmp\r\nDeleted:  /t/b.tmp\r\n";
  EXPECT_EQ(host.streams.output.substr(host.streams.output.size() - end.size()), end);
  EXPECT_TRUE(host.files.exists("/t/c.tmp"));
}

TEST_F(CommandTest, SignalsAreCaughtOnlyOnceTheUserHasSaidYes) {
  EXPECT_EQ(run_with({"/t"}, "no"), 1);
  EXPECT_FALSE(host.signals.caught) << "before that, a signal simply ends the program";
}

TEST_F(CommandTest, RefusedWritesFailFromTheVeryStart) {
  EXPECT_EQ(run_with({"/t"}, "no"), 1);
  ASSERT_FALSE(host.record.log.empty());
  EXPECT_EQ(host.record.log.front(), "make_refused_writes_fail ");
}

TEST_F(CommandTest, SignalDuringTheLastWriteStillEndsTheRunByIt) {
  host.files.mkdir("/t");
  host.files.file("/t/a.tmp");
  host.record.before = [&](const std::string& operation, const std::string& name) {
    if (operation == "write" && name == "1" && host.record.calls["remove_at"] == 1)
      host.signals.note(1);
  };
  try {
    run_with({"/t"}, "yes");
    ADD_FAILURE() << "the run should have ended by the signal";
  } catch (const fake::Process::Ended& ended) {
    EXPECT_EQ(ended.signal, 1);
  }
  const std::string end = "Deleted:  /t/a.tmp\r\n";
  EXPECT_EQ(host.streams.output.substr(host.streams.output.size() - end.size()), end);
}

// --- A terminal keeps what is queued for it when Ctrl-C is typed, while the walk runs.

TEST(KeptTerminal, OnlyAfterYesWithATerminalAndOnlyWhileTheWalkRuns) {
  struct Case {
    bool out_terminal;
    bool err_terminal;
    const char* answer;
    bool kept;
  };
  const Case cases[] = {
      {false, false, "yes", false}, {true, false, "no", false}, {true, true, "", false},
      {true, false, "yes", true},   {false, true, "yes", true}, {true, true, "yes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "terminal: output " << c.out_terminal << ", error "
                                    << c.err_terminal << "; answer " << c.answer);
    fake::Host host;
    host.streams.stdout_terminal = c.out_terminal;
    host.streams.stderr_terminal = c.err_terminal;
    host.files.mkdir("/t");
    host.files.file("/t/a.tmp");
    bool kept_while_walking = false;
    host.record.before = [&](const std::string& operation, const std::string&) {
      if (operation == "open_directory") kept_while_walking = host.streams.terminal_output_kept;
    };
    host.streams.input = c.answer;
    const char* const args[] = {"morvante", "/t"};
    run(2, args, host.system());
    EXPECT_EQ(kept_while_walking, c.kept);
    EXPECT_EQ(host.record.calls["keep_terminal_output"], c.kept ? 1 : 0);
    EXPECT_EQ(host.record.calls["restore_terminals"], c.kept ? 1 : 0);
    EXPECT_FALSE(host.streams.terminal_output_kept);
  }
}

TEST(KeptTerminal, IsPutBackOnEveryWayOut) {
  enum class Way { end, walk_failure, output_failure, signal };
  for (const Way way : {Way::end, Way::walk_failure, Way::output_failure, Way::signal}) {
    SCOPED_TRACE(static_cast<int>(way));
    fake::Host host;
    host.streams.stderr_terminal = true;
    host.files.mkdir("/t");
    host.files.file("/t/a.tmp");
    host.files.file("/t/b.tmp");
    host.record.before = [&](const std::string& operation, const std::string& name) {
      if (operation != "remove_at" || name != "a.tmp") return;
      if (way == Way::output_failure) host.streams.fail("write", "1", host::err::kDiskFull);
      if (way == Way::signal) host.signals.note(2);
    };
    host.streams.input = "yes";
    const char* const args[] = {"morvante", way == Way::walk_failure ? "/missing" : "/t"};
    int status = -1;
    try {
      status = run(2, args, host.system());
    } catch (const fake::Process::Ended& ended) {
      EXPECT_EQ(way, Way::signal);
      EXPECT_EQ(ended.signal, 2);
    }
    EXPECT_EQ(status, way == Way::end ? 0 : way == Way::signal ? -1 : 1);
    EXPECT_EQ(host.record.calls["keep_terminal_output"], 1);
    EXPECT_FALSE(host.streams.terminal_output_kept);
    // The last lines went out while it was kept; the terminal was put back after them.
    ASSERT_FALSE(host.record.log.empty());
    EXPECT_EQ(host.record.log.back(), "restore_terminals ");
  }
}

// --- Standard output in a file with little room left: every deletion is named on one stream.

class RoomForTheReport : public CommandTest {
 protected:
  static constexpr int kFiles = 400;  // 27-byte lines: two full buffers and more
  static std::string path(int i) { return "/t/file" + std::to_string(1000 + i) + ".tmp"; }
  void make_tree() {
    host.files.mkdir("/t");
    for (int i = 0; i < kFiles; ++i) host.files.file(path(i));
  }
  using Reserving = fake::Streams::Reserving;
  static const char* name_of(Reserving reserving) {
    switch (reserving) {
      case Reserving::predicted:
        return "room predicted";
      case Reserving::sets_aside:
        return "room set aside";
      case Reserving::cannot:
        return "room that cannot be set aside";
    }
    return "?";
  }
  // A new host with the tree, whose streams set room aside as `reserving` says, and whose standard
  // error has no room.
  void begin_without_standard_error(Reserving reserving) {
    renew();
    make_tree();
    host.streams.reserving = reserving;
    host.streams.stderr_room = 0;
  }
  // Standard output's file has `room` left once the screen is out, when the room is first asked
  // or set aside.
  void set_room_after_the_screen(std::int64_t room) {
    host.record.before = [this, room, asked = false](const std::string& operation,
                                                     const std::string& name) mutable {
      if ((operation == "stream_room" || operation == "set_aside_room") && name == "1" &&
          !std::exchange(asked, true)) {
        host.streams.stdout_room = room;
      }
    };
  }
  // Checks that each file that is gone is named whole on one of the two streams, and that no
  // other is; returns how many are gone.
  int check_named() {
    int gone = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string line = "Deleted:  " + path(i) + "\r\n";
      const bool named = host.streams.output.find(line) != std::string::npos ||
                         host.streams.errors.find(line) != std::string::npos;
      EXPECT_EQ(named, !host.files.exists(path(i))) << path(i);
      if (!host.files.exists(path(i))) ++gone;
    }
    return gone;
  }
};

TEST_F(RoomForTheReport, StopsBeforeADeletionThatNeitherStreamHasRoomToName) {
  struct Case {
    const char* what;
    std::int64_t out_room;  // room after the screen
    std::int64_t err_room;  // -1: a pipe
    bool shared;
    int code;
    bool err_takes_a_line;
  };
  // Where standard error can take a line, standard output takes every line that fits and the
  // first bytes of one more (only whole lines where room is set aside), which standard error
  // gets whole; otherwise the walk stops while a "Could not delete:" line (35 bytes) still fits.
  const Case cases[] = {
      {"standard error a pipe", 6000, -1, false, host::err::kFileTooLarge, true},
      {"standard error without room", 6000, 0, false, host::err::kFileTooLarge, false},
      {"standard error with room for a line", 6000, 40, false, host::err::kDiskFull, true},
      {"standard error with room for less than a line", 6000, 20, false, host::err::kDiskFull,
       false},
      {"one file for both", 6000, -1, true, host::err::kDiskFull, false},
      {"room for less than a buffer", 3000, 0, false, host::err::kDiskFull, false},
      {"no room at all after the screen", 0, 0, false, host::err::kDiskFull, false},
  };
  for (const Reserving reserving :
       {Reserving::predicted, Reserving::sets_aside, Reserving::cannot}) {
    for (const Case& c : cases) {
      // Where only a write can tell, the line of the deletion before the refused write has no
      // other place when standard error cannot take it either (see the share test).
      if (reserving == Reserving::cannot && !c.err_takes_a_line) continue;
      SCOPED_TRACE(testing::Message() << c.what << ", " << name_of(reserving));
      renew();
      make_tree();
      host.streams.reserving = reserving;
      host.streams.room_code = c.code;
      host.streams.stderr_room = c.err_room;
      host.streams.shared_room = c.shared;
      set_room_after_the_screen(c.out_room);
      EXPECT_EQ(run_with({"/t"}, "yes"), 1);
      const int gone = check_named();
      // Room set aside is asked for the longer of the two lines a deletion may get.
      const std::int64_t before_a_longer_line =
          std::max<std::int64_t>(0, c.out_room - 35 + 27) / 27;
      const std::int64_t before_a_cut_line =
          reserving == Reserving::sets_aside ? before_a_longer_line : c.out_room / 27;
      EXPECT_EQ(gone, c.err_takes_a_line ? before_a_cut_line + 1 : before_a_longer_line);
      EXPECT_LT(gone, kFiles) << "the walk stopped";
      const std::string& out = host.streams.output;
      if (reserving == Reserving::sets_aside) {
        EXPECT_EQ(out.substr(out.size() - 2), "\r\n") << "only whole lines where room is known";
      }
      const std::string message =
          "morvante: standard output: " + messages::message(c.code) + "\r\n";
      if (c.err_room < 0 && !c.shared) {
        EXPECT_EQ(host.streams.errors.substr(host.streams.errors.size() - message.size()), message);
      }
    }
  }
}

TEST_F(RoomForTheReport, ReportThatFitsIsWrittenAsWithoutALimit) {
  make_tree();
  host.streams.stdout_room = 1 << 20;
  host.streams.stderr_room = 0;
  EXPECT_EQ(run_with({"/t"}, "yes"), 0);
  EXPECT_EQ(check_named(), kFiles);
  ASSERT_EQ(host.streams.output_writes.size(), 4u) << "the screen, two full buffers and the rest";
  EXPECT_EQ(host.streams.output_writes[1], 5120u);
  EXPECT_EQ(host.streams.output_writes[2], 5120u);
  EXPECT_EQ(host.record.calls["stream_room"], 1) << "asked once, the room then counted down";
}

TEST_F(RoomForTheReport, RoomSetAsideLineByLineCostsNoWrite) {
  make_tree();
  host.streams.reserving = Reserving::sets_aside;
  host.streams.stdout_room = 1 << 20;
  host.streams.stderr_room = 0;
  EXPECT_EQ(run_with({"/t"}, "yes"), 0);
  EXPECT_EQ(check_named(), kFiles);
  EXPECT_EQ(host.streams.output_writes.size(), 4u) << "the screen, two full buffers and the rest";
  EXPECT_EQ(host.record.calls["set_aside_room"], kFiles) << "once before each deletion";
}

// Only a write can tell whether a line fits: the lines held go out before each deletion, so the
// refused write stops the walk before the next one, its line passed on whole.
TEST_F(RoomForTheReport, WhereNoRoomCanBeSetAsideTheLinesHeldGoOutBeforeEachDeletion) {
  make_tree();
  host.streams.reserving = Reserving::cannot;
  set_room_after_the_screen(100 * 27 + 8);
  EXPECT_EQ(run_with({"/t"}, "yes"), 1);
  EXPECT_EQ(check_named(), 101);
  EXPECT_EQ(host.record.calls["remove_at"], 101);
  ASSERT_EQ(host.streams.output_writes.size(), 102u) << "the screen, then a line at a time";
  EXPECT_EQ(host.streams.output_writes[1], 27u);
  EXPECT_EQ(host.streams.errors.substr(0, 27), "Deleted:  " + path(100) + "\r\n");
}

TEST_F(RoomForTheReport, BufferIsWrittenOutBeforeADeletionWhoseLineMightNotFit) {
  for (const Reserving reserving : {Reserving::predicted, Reserving::sets_aside}) {
    SCOPED_TRACE(name_of(reserving));
    begin_without_standard_error(reserving);
    // Room for 100 lines after the screen, the last with room for a longer one: they go out
    // before the 101st file is deleted, which then is not, since neither stream has room for its
    // line.
    set_room_after_the_screen(100 * 27 + 8);
    EXPECT_EQ(run_with({"/t"}, "yes"), 1);
    EXPECT_EQ(check_named(), 100);
    EXPECT_EQ(host.record.calls["remove_at"], 100);
    ASSERT_EQ(host.streams.output_writes.size(), 2u)
        << "the screen, and the lines before the 101st";
    EXPECT_EQ(host.streams.output_writes[1], 100u * 27u);
  }
}

TEST_F(RoomForTheReport, RoomTakenByAnotherWriterNearItsEndIsSeenBeforeTheNextDeletion) {
  make_tree();
  host.streams.stderr_room = 0;
  set_room_after_the_screen(3000);
  const auto set_room = host.record.before;
  host.record.before = [&](const std::string& operation, const std::string& name) {
    set_room(operation, name);
    if (operation == "remove_at" && host.record.calls["remove_at"] == 50)
      host.streams.stdout_room -= 1000;
  };
  EXPECT_EQ(run_with({"/t"}, "yes"), 1);
  EXPECT_EQ(check_named(), (2000 - 35) / 27 + 1);
}

TEST_F(RoomForTheReport, RoomThatShrankFromOutsideStopsTheWalkAtTheFailedWrite) {
  for (const Reserving reserving : {Reserving::predicted, Reserving::sets_aside}) {
    SCOPED_TRACE(name_of(reserving));
    begin_without_standard_error(reserving);
    // The room told, or set aside, is more than the file takes: another writer took the rest, or
    // the file system broke its word.
    host.streams.stdout_room = 1 << 20;
    host.record.before = [&](const std::string& operation, const std::string& name) {
      if (operation == "write" && name == "1" && host.record.calls["write"] == 2) {
        host.streams.fail("write", "1", host::err::kDiskFull);
      }
    };
    EXPECT_EQ(run_with({"/t"}, "yes"), 1);
    EXPECT_EQ(host.record.calls["remove_at"], 5120 / 27 + 1)
        << "the walk stopped at the failed write";
  }
}

// Standard output fails after the given count of writes (the screen is the first).
class FailingOutput : public CommandTest {
 protected:
  void fail_after(int writes, int code) {
    host.record.before = [this, writes, code](const std::string& operation,
                                              const std::string& name) {
      if (operation == "write" && name == "1" && host.record.calls["write"] == writes + 1) {
        host.streams.fail("write", "1", code);
      }
    };
  }
};

TEST_F(FailingOutput, AfterDeletionsBeganLinesNotWrittenGoToStandardErrorBeforeTheMessage) {
  for (const int code : {host::err::kDiskFull, host::err::kFileTooLarge, host::err::kBrokenPipe}) {
    SCOPED_TRACE(code);
    renew();
    host.files.mkdir("/t");
    for (int i = 0; i < 400; ++i) host.files.file("/t/file" + std::to_string(1000 + i) + ".tmp");
    fail_after(2, code);  // the screen and one full buffer of report lines
    EXPECT_EQ(run_with({"/t"}, "yes"), 1);
    const std::string message = "morvante: standard output: " + messages::message(code) + "\r\n";
    ASSERT_GE(host.streams.errors.size(), message.size());
    EXPECT_EQ(host.streams.errors.substr(host.streams.errors.size() - message.size()), message);
    // Written or passed on, every deletion has its line, once and whole: a line that standard
    // output took only the first bytes of is passed on whole.
    const std::string written = host.streams.output.substr(host.streams.output_writes[0]);
    const std::string whole_lines = written.substr(0, written.rfind("\r\n") + 2);
    const std::string passed_on =
        host.streams.errors.substr(0, host.streams.errors.size() - message.size());
    EXPECT_EQ(passed_on.rfind(written.substr(whole_lines.size()), 0), 0u);
    const std::string report = whole_lines + passed_on;
    std::string expected;
    for (int i = 0; i < 400; ++i) {
      const std::string path = "/t/file" + std::to_string(1000 + i) + ".tmp";
      if (!host.files.exists(path)) expected += "Deleted:  " + path + "\r\n";
    }
    EXPECT_EQ(report, expected);
    EXPECT_GT(host.streams.output.size(), host.streams.output_writes[0])
        << "a full buffer went out first";
    EXPECT_TRUE(host.files.exists("/t/file1399.tmp")) << "the walk stopped";
  }
}

TEST_F(FailingOutput, BeforeDeletionsNothingIsPassedOn) {
  host.files.mkdir("/t");
  host.files.file("/t/a.tmp");
  fail_after(0, host::err::kBrokenPipe);
  EXPECT_EQ(run_with({"/t"}, "yes"), 1);
  EXPECT_EQ(host.streams.errors, "morvante: standard output: Broken pipe\r\n");
  EXPECT_TRUE(host.files.exists("/t/a.tmp"));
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
        renew();
        host.streams.stdout_terminal = out_terminal;
        host.streams.stderr_terminal = err_terminal;
        host.files.mkdir(start);
        host.files.file(start + "/" + name);
        EXPECT_EQ(run_with({argument.c_str()}, "yes"), argument == start ? 0 : 1);

        const std::string shown = out_terminal ? "/t?[2J" : start;
        EXPECT_NE(host.streams.output.find("Drive/Path: " + shown), std::string::npos);
        // The prompt's bell and the tabs of the masks are the program's own.
        EXPECT_NE(host.streams.output.find("*.chk\t*.fix"), std::string::npos);
        EXPECT_NE(host.streams.output.find("ENTER:\a "), std::string::npos);
        if (argument == start) {
          const std::string line =
              "Deleted:  " + shown + "/" + (out_terminal ? "a?]0;x?.tmp" : name) + "\r\n";
          EXPECT_EQ(host.streams.output.substr(host.streams.output.size() - line.size()), line);
        } else {
          EXPECT_EQ(host.streams.errors, (err_terminal ? "/t?[2J/missing?" : missing) +
                                             ": No such file or directory\r\n");
        }
      }
    }
  }
}

}  // namespace
}  // namespace command

// --- The preview: what a run would try to delete, named in its order, with nothing changed.

namespace command {
namespace {

// Every kind of entry a walk meets: files the masks take and leave, read-only ones, names only
// the OS/2 rules take, links to files and to directories, a FIFO, entries listed without a type,
// one whose status cannot be had, a directory whose name matches, and the file that receives
// standard output.
void make_every_kind(fake::Host& host) {
  host.files.mkdir("/t");
  host.files.file("/t/a.tmp");
  host.files.file("/t/ro.chk", 0444);
  host.files.file("/t/keep.txt");
  host.files.file("/t/~abc");
  host.files.file("/t/x.~a");
  host.files.file("/t/X.~");
  host.files.file("/t/x.~abc");
  host.files.symlink("/t/link.old", "/t/keep.txt");
  host.files.mkdir("/t/d.tmp");
  host.files.file("/t/d.tmp/in.fix", 0400);
  host.files.symlink("/t/d.tmp/up.tmp", "/t/d.tmp");
  fake::FileSystem::Node& fifo = host.files.file("/t/d.tmp/pipe.syd");
  fifo.mode = 0010644;
  fifo.listed_type = host::EntryType::other;
  host.files.file("/t/d.tmp/untyped.ex_").listed_type = host::EntryType::unknown;
  host.files.file("/t/d.tmp/hidden.tmp").listed_type = host::EntryType::unknown;
  host.files.fail("status_at", "hidden.tmp", host::err::kAccess);
  host.files.file("/t/report.tmp");
  host.streams.stdout_target = host.files.target_of("/t/report.tmp");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 2;
  }
  return lines;
}

// The report of a run answered "yes": its output after the screen and the answer's line ends.
std::string report_of(const std::string& out) {
  const std::string answered = "ENTER:\a \r\n\r\n";
  return out.substr(out.find(answered) + answered.size());
}

int preview_with(fake::Host& host, std::vector<const char*> args) {
  args.insert(args.begin(), "morvante-preview");
  return preview(static_cast<int>(args.size()), args.data(), host.system());
}

TEST(Preview, NamesWhatARunDeletesInItsOrderAndKeepsItsOwnOutputAsARunKeepsItsReport) {
  fake::Host previewed;
  make_every_kind(previewed);
  EXPECT_EQ(preview_with(previewed, {"/t"}), 0);
  fake::Host cleaned;
  make_every_kind(cleaned);
  cleaned.streams.input = "yes\n";
  const char* const args[] = {"morvante", "/t"};
  EXPECT_EQ(run(2, args, cleaned.system()), 0);

  std::vector<std::string> expected;
  for (std::string line : lines_of(report_of(cleaned.streams.output))) {
    if (line.starts_with("Deleted:  ")) line.replace(0, 10, "Would delete:  ");
    expected.push_back(line);
  }
  EXPECT_EQ(lines_of(previewed.streams.output), expected);
  EXPECT_EQ(previewed.streams.errors, "");
  // What the tree holds for the masks, links and special files included.
  EXPECT_EQ(expected,
            (std::vector<std::string>{
                "Would delete:  /t/a.tmp", "Would delete:  /t/ro.chk", "Would delete:  /t/~abc",
                "Would delete:  /t/x.~a", "Would delete:  /t/X.~", "Would delete:  /t/link.old",
                "Would delete:  /t/d.tmp/in.fix", "Would delete:  /t/d.tmp/up.tmp",
                "Would delete:  /t/d.tmp/pipe.syd", "Would delete:  /t/d.tmp/untyped.ex_",
                "Could not delete:\t/t/report.tmp"}));
}

// A run tries a file and may fail, or find it gone: the preview names each file that a run
// tries, as the run tries it, whatever comes of it.
TEST(Preview, NamesEveryFileARunTriesWhetherOrNotItGoes) {
  fake::Host previewed;
  make_every_kind(previewed);
  EXPECT_EQ(preview_with(previewed, {"/t"}), 0);
  fake::Host cleaned;
  make_every_kind(cleaned);
  cleaned.files.fail("remove_at", "a.tmp", host::err::kBusy);
  cleaned.files.fail("remove_at", "ro.chk", host::err::kAccess);
  cleaned.files.fail("make_writable_at", "ro.chk", host::err::kAccess);
  cleaned.files.fail("remove_at", "~abc", host::err::kNoEntry);
  cleaned.files.fail("remove_at", "in.fix", host::err::kReadOnlyFileSystem);
  cleaned.streams.input = "yes\n";
  const char* const args[] = {"morvante", "/t"};
  EXPECT_EQ(run(2, args, cleaned.system()), 0);

  std::vector<std::string> tried;
  for (const std::string& call : cleaned.record.log) {
    if (call.starts_with("remove_at ")) tried.push_back(call.substr(10));
  }
  std::vector<std::string> named;
  for (const std::string& line : lines_of(previewed.streams.output)) {
    if (line.starts_with("Would delete:  ")) named.push_back(line.substr(line.rfind('/') + 1));
  }
  EXPECT_EQ(named, tried);
}

// The preview's promise: nothing below it changes a file, asks for an answer or holds a terminal.
TEST(Preview, ChangesNothingReadsNoInputAndShowsNoScreen) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    fake::Host host;
    make_every_kind(host);
    host.files.deletes_read_only = false;
    host.streams.stdout_terminal = terminal;
    host.streams.stderr_terminal = terminal;
    host.streams.input = "yes\n";
    EXPECT_EQ(preview_with(host, {"/t"}), 0);
    for (const char* change : {"remove_at", "make_writable_at", "restore_attributes_at",
                               "keep_terminal_output", "read", "catch_signals"}) {
      EXPECT_EQ(host.record.calls[change], 0) << change;
    }
    EXPECT_TRUE(host.streams.output.starts_with("Would delete:  /t/")) << host.streams.output;
    EXPECT_TRUE(host.files.exists("/t/a.tmp"));
    EXPECT_EQ(host.files.find("/t/ro.chk")->mode & 07777, 0444u);
  }
}

TEST(Preview, PathsOnATerminalAreShownAsARunShowsThem) {
  fake::Host host;
  host.streams.stdout_terminal = true;
  host.streams.text_on_terminal = host::TerminalText::utf8;
  host.files.mkdir("/t\x1b[2J");
  host.files.file("/t\x1b[2J/a\xe2\x80\xae\x7f.tmp");
  EXPECT_EQ(preview_with(host, {"/t\x1b[2J"}), 0);
  EXPECT_EQ(host.streams.output, "Would delete:  /t?[2J/a??.tmp\r\n");
}

// Where a run answered "yes" would fail, the preview fails alike: the same status, and as the
// last line of standard error the same words, its own name opening its own messages.
TEST(Preview, EndsAsARunAnsweredYesEnds) {
  struct Case {
    const char* what;
    const char* start;
    std::function<void(fake::Host&)> arrange;
    bool names_itself;  // the message is the program's own, not the walk's or the host's
  };
  const std::vector<Case> cases = {
      {"a walk to its end", "/t", {}, false},
      {"a start that is not there", "/missing", {}, false},
      {"a start that is a file", "/t/a.tmp", {}, false},
      {"a path over the limit", "/t",
       [](fake::Host& host) { host.files.file("/t/d.tmp/" + std::string(260, 'x') + ".tmp"); },
       false},
      {"a host that refuses to walk", "/t",
       [](fake::Host& host) { host.process.refusal = "morvante: not here"; }, false},
      {"arguments that cannot be had", "/t",
       [](fake::Host& host) { host.process.fail("arguments", "", host::err::kNoMemory); }, true},
      {"an output file that cannot be identified", "/t",
       [](fake::Host& host) { host.streams.fail("stream_target", "1", host::err::kAccess); }, true},
      {"standard output that cannot be written", "/t",
       [](fake::Host& host) { host.streams.fail("write", "1", host::err::kDiskFull); }, true},
      {"a pipe whose reader has gone", "/t",
       [](fake::Host& host) { host.streams.fail("write", "1", host::err::kBrokenPipe); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Host previewed;
    make_every_kind(previewed);
    if (c.arrange) c.arrange(previewed);
    const int status = preview_with(previewed, {c.start});
    fake::Host cleaned;
    make_every_kind(cleaned);
    if (c.arrange) c.arrange(cleaned);
    cleaned.streams.input = "yes\n";
    const char* const args[] = {"morvante", c.start};
    EXPECT_EQ(status, run(2, args, cleaned.system()));
    const std::vector<std::string> errors = lines_of(cleaned.streams.errors);
    std::string last = errors.empty() ? "" : errors.back() + "\r\n";
    if (c.names_itself) {
      ASSERT_TRUE(last.starts_with("morvante: ")) << last;
      last.replace(0, 8, "morvante-preview");
    }
    EXPECT_EQ(previewed.streams.errors, last);
  }
}

}  // namespace
}  // namespace command
