// The whole command over the in-memory host: transcripts, exit statuses and what is touched.
#include "command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/fake_host.hpp"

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

TEST_F(CommandTest, StandardOutputThatCannotBeWrittenIsAFailure) {
  host.mkdir("/t");
  host.file("/t/a.tmp");
  host.fail("write", "1", host::err::kDiskFull);
  EXPECT_EQ(run_with({"/t"}, "yes"), 1);
  EXPECT_EQ(host.errors, "morvante: standard output: Disk full\r\n");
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

}  // namespace
}  // namespace command
