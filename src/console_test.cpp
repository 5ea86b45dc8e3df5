#include "console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "host/fake_host.hpp"

namespace {

using namespace std::string_view_literals;
using console::Input;
using console::Output;
using host::FakeHost;
constexpr std::size_t kBuffer = Output::kBufferSize;

// Takes at most `limit` bytes per write, as a pipe or a slow terminal may.
class PartialWriteHost : public FakeHost {
 public:
  explicit PartialWriteHost(std::size_t limit) : limit_(limit) {}
  long write(int fd, const char* data, std::size_t size) override {
    return FakeHost::write(fd, data, std::min(size, limit_));
  }

 private:
  std::size_t limit_;
};

// Accepts writes but takes no byte of them.
class StuckWriteHost : public FakeHost {
 public:
  long write(int fd, const char* data, std::size_t) override {
    return FakeHost::write(fd, data, 0);
  }
};

// Records how many bytes each read asks for.
class ReadSizeHost : public FakeHost {
 public:
  long read(int fd, char* buffer, std::size_t size) override {
    read_sizes.push_back(size);
    return FakeHost::read(fd, buffer, size);
  }
  std::vector<std::size_t> read_sizes;
};

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

long stderr_writes(const FakeHost& host) {
  return std::count(host.log.begin(), host.log.end(), "write 2");
}

std::string read_all(Input& input) {
  std::string text;
  for (int c = input.get(); c != Input::kEnd; c = input.get()) text += static_cast<char>(c);
  return text;
}

// --- Output ------------------------------------------------------------------------------------

struct Translation {
  std::string_view text;
  std::string_view expected;
};

const Translation kTranslations[] = {
    {"", ""},
    {"plain", "plain"},
    {"a\nb", "a\r\nb"},
    {"\n\n", "\r\n\r\n"},
    {"end\n", "end\r\n"},
    {"\r\n", "\r\r\n"},
    {"\r", "\r"},
    {"bell\a", "bell\a"},
    {"\0\x1a\x7f\x80\xff"sv, "\0\x1a\x7f\x80\xff"sv},
};

TEST(Output, TranslatesLineFeedsOnEveryStream) {
  for (const Translation& t : kTranslations) {
    for (const bool terminal : {false, true}) {
      SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(std::string(t.text))
                                      << (terminal ? " on a terminal" : " buffered"));
      FakeHost host;
      host.stdout_terminal = terminal;
      Output out = Output::standard_output(host);
      ASSERT_EQ(out.print(t.text), 0);
      ASSERT_EQ(out.flush(), 0);
      EXPECT_EQ(host.output, t.expected);

      Output err = Output::standard_error(host);
      ASSERT_EQ(err.print(t.text), 0);
      EXPECT_EQ(host.errors, t.expected);
    }
  }
}

TEST(Output, PiecesOfOnePrintFollowEachOther) {
  FakeHost host;
  Output out = Output::standard_output(host);
  ASSERT_EQ(out.print({"Deleted:  ", "/tmp/a\n.tmp", "", "\n"}), 0);
  ASSERT_EQ(out.print("next"), 0);
  ASSERT_EQ(out.flush(), 0);
  EXPECT_EQ(host.output, "Deleted:  /tmp/a\r\n.tmp\r\nnext");
}

// --- Output on a terminal: each print whole, at once, in one write.

TEST(OutputOnTerminal, EachPrintIsOneWriteBeforeItReturns) {
  FakeHost host;
  host.stdout_terminal = true;
  Output out = Output::standard_output(host);
  ASSERT_EQ(out.print({"Deleted:  ", "/tmp/a.tmp", "\n"}), 0);
  EXPECT_EQ(host.output, "Deleted:  /tmp/a.tmp\r\n");
  ASSERT_EQ(out.print("x"), 0);
  EXPECT_EQ(host.output, "Deleted:  /tmp/a.tmp\r\nx");
  EXPECT_EQ(host.output_writes, (std::vector<std::size_t>{22, 1}));
}

TEST(OutputOnTerminal, PrintOfAnySizeIsOneWrite) {
  const std::string texts[] = {
      std::string(kBuffer - 1, 'x'),
      std::string(kBuffer, 'x'),
      std::string(kBuffer + 1, 'x'),
      std::string(kBuffer - 1, 'x') + "\n",  // grows past the buffer only when translated
      repeated("line\n", 4000),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::Message() << "text of " << text.size() << " bytes");
    FakeHost host;
    host.stdout_terminal = true;
    Output out = Output::standard_output(host);
    ASSERT_EQ(out.print({text, "!"}), 0);
    const std::size_t expected =
        text.size() + 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(host.output_writes, std::vector<std::size_t>{expected});
    EXPECT_EQ(host.output.size(), expected);
    EXPECT_EQ(host.output.back(), '!');
  }
}

TEST(OutputOnTerminal, EmptyPrintWritesNothing) {
  FakeHost host;
  host.stdout_terminal = true;
  Output out = Output::standard_output(host);
  ASSERT_EQ(out.print({"", ""}), 0);
  EXPECT_EQ(host.calls["write"], 0);
}

TEST(OutputOnStandardError, UnbufferedEvenWhenStandardOutputIsNot) {
  FakeHost host;
  Output err = Output::standard_error(host);
  ASSERT_EQ(err.print({"morvante: ", "cannot read", "\n"}), 0);
  EXPECT_EQ(host.errors, "morvante: cannot read\r\n");
  ASSERT_EQ(err.print(std::string(3 * kBuffer, 'e')), 0);
  EXPECT_EQ(stderr_writes(host), 2);
  EXPECT_TRUE(host.output.empty());
}

// --- Buffered output: writes of exactly the buffer's size, the rest at flush.

TEST(BufferedOutput, HoldsEverythingBelowTheBufferSizeUntilFlush) {
  FakeHost host;
  Output out = Output::standard_output(host);
  for (std::size_t i = 0; i < kBuffer - 1; ++i) ASSERT_EQ(out.print("x"), 0);
  EXPECT_EQ(host.calls["write"], 0);
  ASSERT_EQ(out.flush(), 0);
  EXPECT_EQ(host.output_writes, std::vector<std::size_t>{kBuffer - 1});
}

TEST(BufferedOutput, WritesFullBuffersWhileFilling) {
  struct Case {
    std::vector<std::string> prints;
    std::vector<std::size_t> before_flush;
    std::size_t at_flush;  // 0: nothing left to write
  };
  const Case cases[] = {
      {{std::string(kBuffer, 'x')}, {kBuffer}, 0},
      {{std::string(kBuffer - 1, 'x') + "\n"}, {kBuffer}, 1},  // "\r" fills, "\n" is left
      {{std::string(kBuffer - 1, 'x'), "\n"}, {kBuffer}, 1},
      {{std::string(4 * kBuffer - 480, 'y')}, {kBuffer, kBuffer, kBuffer}, kBuffer - 480},
      {std::vector<std::string>(2000, "line\n"), {kBuffer, kBuffer}, 12000 - 2 * kBuffer},
  };
  for (const Case& c : cases) {
    const std::string all = std::accumulate(c.prints.begin(), c.prints.end(), std::string());
    SCOPED_TRACE(testing::Message() << c.prints.size() << " prints of " << all.size() << " bytes");
    FakeHost host;
    Output out = Output::standard_output(host);
    for (const std::string& text : c.prints) ASSERT_EQ(out.print(text), 0);
    EXPECT_EQ(host.output_writes, c.before_flush);
    ASSERT_EQ(out.flush(), 0);
    std::vector<std::size_t> all_writes = c.before_flush;
    if (c.at_flush != 0) all_writes.push_back(c.at_flush);
    EXPECT_EQ(host.output_writes, all_writes);

    std::string expected;
    for (const char ch : all) expected += ch == '\n' ? "\r\n" : std::string(1, ch);
    EXPECT_EQ(host.output, expected);
  }
}

TEST(BufferedOutput, FlushWithNothingHeldWritesNothing) {
  FakeHost host;
  Output out = Output::standard_output(host);
  ASSERT_EQ(out.flush(), 0);
  ASSERT_EQ(out.print(std::string(kBuffer, 'x')), 0);
  ASSERT_EQ(out.flush(), 0);
  ASSERT_EQ(out.flush(), 0);
  EXPECT_EQ(host.output_writes, std::vector<std::size_t>{kBuffer});
}

TEST(BufferedOutput, DestructorWritesNothing) {
  FakeHost host;
  {
    Output out = Output::standard_output(host);
    ASSERT_EQ(out.print("held\n"), 0);
  }
  EXPECT_EQ(host.calls["write"], 0);
  EXPECT_TRUE(host.output.empty());
}

// --- Write failures.

enum class Stream { terminal, buffered, standard_error };

Output open(FakeHost& host, Stream stream) {
  host.stdout_terminal = stream == Stream::terminal;
  return stream == Stream::standard_error ? Output::standard_error(host)
                                          : Output::standard_output(host);
}

TEST(OutputFailure, IsReportedAndSticky) {
  for (const Stream stream : {Stream::terminal, Stream::buffered, Stream::standard_error}) {
    SCOPED_TRACE(testing::Message() << "stream " << static_cast<int>(stream));
    FakeHost host;
    const char* fd = stream == Stream::standard_error ? "2" : "1";
    host.fail("write", fd, host::err::kDiskFull, 1);  // later writes would succeed
    Output out = open(host, stream);
    EXPECT_FALSE(out.failed());

    host::error_code = 0;
    const int printed = out.print("first\n");
    const int flushed = out.flush();
    EXPECT_EQ(stream == Stream::buffered ? flushed : printed, -1);
    EXPECT_EQ(host::error_code, host::err::kDiskFull);
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.error_code(), host::err::kDiskFull);

    const int writes = host.calls["write"];
    host::error_code = 0;
    EXPECT_EQ(out.print("second\n"), -1);
    EXPECT_EQ(host::error_code, host::err::kDiskFull);
    host::error_code = 0;
    EXPECT_EQ(out.flush(), -1);
    EXPECT_EQ(host::error_code, host::err::kDiskFull);
    EXPECT_EQ(host.calls["write"], writes);
    EXPECT_TRUE(host.output.empty());
    EXPECT_TRUE(host.errors.empty());
  }
}

TEST(OutputFailure, BufferedPrintFailsWhenTheFullBufferCannotBeWritten) {
  FakeHost host;
  host.fail("write", "1", host::err::kBrokenPipe);
  Output out = Output::standard_output(host);
  EXPECT_EQ(out.print(std::string(kBuffer - 1, 'x')), 0);
  EXPECT_EQ(out.print("xx"), -1);
  EXPECT_EQ(out.error_code(), host::err::kBrokenPipe);
  EXPECT_EQ(host.calls["write"], 1);
}

TEST(OutputFailure, InterruptedWritesAreRetried) {
  for (const Stream stream : {Stream::terminal, Stream::buffered, Stream::standard_error}) {
    SCOPED_TRACE(testing::Message() << "stream " << static_cast<int>(stream));
    FakeHost host;
    host.fail("write", "", host::err::kInterrupted, 2);
    Output out = open(host, stream);
    ASSERT_EQ(out.print({"a", "b\n"}), 0);
    ASSERT_EQ(out.flush(), 0);
    EXPECT_FALSE(out.failed());
    EXPECT_EQ(host.output + host.errors, "ab\r\n");
    EXPECT_EQ(host.calls["write"], 3);
  }
}

TEST(OutputFailure, PartialWritesAreCompleted) {
  const std::string text = repeated("Deleted:  /tmp/x.tmp\n", 600);
  std::string expected;
  for (const char ch : text) expected += ch == '\n' ? "\r\n" : std::string(1, ch);
  for (const std::size_t limit : {std::size_t{1}, std::size_t{7}, kBuffer - 1}) {
    for (const Stream stream : {Stream::terminal, Stream::buffered, Stream::standard_error}) {
      SCOPED_TRACE(testing::Message() << "stream " << static_cast<int>(stream) << ", at most "
                                      << limit << " bytes a write");
      PartialWriteHost host(limit);
      Output out = open(host, stream);
      ASSERT_EQ(out.print({"[", text, "]"}), 0);
      ASSERT_EQ(out.flush(), 0);
      EXPECT_EQ(host.output + host.errors, "[" + expected + "]");
    }
  }
}

TEST(OutputFailure, WriteThatTakesNothingFailsInsteadOfLooping) {
  StuckWriteHost host;
  host.stdout_terminal = true;
  Output out = Output::standard_output(host);
  EXPECT_EQ(out.print("text"), -1);
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(out.error_code(), host::err::kIo);
}

// --- Input -------------------------------------------------------------------------------------

struct Reading {
  std::string_view input;
  bool regular_file;
  std::string_view expected;
};

const Reading kReadings[] = {
    {"", false, ""},
    {"abc", false, "abc"},
    {"a\r\nb", false, "a\nb"},
    {"a\r\n", false, "a\n"},
    {"\r\n\r\n", false, "\n\n"},
    {"a\rb", false, "a\rb"},
    {"a\r", false, "a\r"},
    {"\r\r\n", false, "\r\n"},
    {"\n\r", false, "\n\r"},
    {"\0\x01\x7f\x80\xff"sv, false, "\0\x01\x7f\x80\xff"sv},
    // Ctrl-Z ends a regular file only as its last byte.
    {"yes\x1a", true, "yes"},
    {"yes\x1a", false, "yes\x1a"},
    {"\x1ayes", true, "\x1ayes"},
    {"a\x1a"
     "b",
     true,
     "a\x1a"
     "b"},
    {"a\x1a\x1a", true, "a\x1a"},
    {"\x1a", true, ""},
    {"\x1a", false, "\x1a"},
    {"a\r\x1a", true, "a\r"},
    {"a\r\n\x1a", true, "a\n"},
    {"", true, ""},
};

TEST(Input, DeliversBytesWithLineEndsFolded) {
  for (const Reading& r : kReadings) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(r.input))
                                    << (r.regular_file ? " from a file" : " from a pipe"));
    FakeHost host;
    host.input = r.input;
    host.input_is_file = r.regular_file;
    Input input(host);
    EXPECT_EQ(read_all(input), r.expected);
    EXPECT_FALSE(input.error());
  }
}

TEST(Input, BytesFromTheUpperHalfArePositive) {
  FakeHost host;
  host.input = "\xff\x80";
  Input input(host);
  EXPECT_EQ(input.get(), 255);
  EXPECT_EQ(input.get(), 128);
  EXPECT_EQ(input.get(), Input::kEnd);
}

TEST(Input, CtrlZRuleCountsFromWhereTheFileWasWhenReadingStarted) {
  FakeHost host;
  host.input = "ab yes\x1a";
  host.input_is_file = true;
  char skipped[3];
  for (char& c : skipped) ASSERT_EQ(host.read(host::kStdin, &c, 1), 1);
  Input input(host);
  EXPECT_EQ(read_all(input), "yes");
}

TEST(Input, AsksTheHostForOneByteAtATime) {
  ReadSizeHost host;
  host.input = "a\r\nb\rc d\n";
  Input input(host);
  EXPECT_EQ(read_all(input), "a\nb\rc d\n");
  EXPECT_EQ(host.read_sizes, std::vector<std::size_t>(host.input.size() + 1, 1));
}

TEST(Input, NeverWritesStandardOutput) {
  FakeHost host;
  host.input = "yes\n";
  Output out = Output::standard_output(host);
  ASSERT_EQ(out.print("Delete? "), 0);
  Input input(host);
  read_all(input);
  EXPECT_EQ(host.calls["write"], 0);
}

TEST(Input, InterruptedReadsAreRetried) {
  FakeHost host;
  host.input = "ab";
  host.fail("read", "0", host::err::kInterrupted, 2);
  Input input(host);
  EXPECT_EQ(read_all(input), "ab");
  EXPECT_FALSE(input.error());
}

TEST(Input, ReadErrorEndsTheInputAndIsKept) {
  FakeHost host;
  host.input = "abc";
  host.before = [&host](const std::string& operation, const std::string&) {
    if (operation == "read" && host.calls["read"] == 3) host.fail("read", "0", host::err::kIo, 1);
  };
  Input input(host);
  EXPECT_EQ(read_all(input), "ab");
  EXPECT_TRUE(input.error());
  EXPECT_EQ(input.error_code(), host::err::kIo);
}

TEST(Input, TheHostIsNotReadAgainAfterTheEnd) {
  for (const bool error : {false, true}) {
    SCOPED_TRACE(error ? "after a read error" : "at the end");
    FakeHost host;
    host.input = "";
    if (error) host.fail("read", "0", host::err::kIo, 1);
    Input input(host);
    EXPECT_EQ(input.get(), Input::kEnd);
    host.input = "more";
    EXPECT_EQ(input.get(), Input::kEnd);
    EXPECT_EQ(input.get(), Input::kEnd);
    EXPECT_EQ(host.calls["read"], 1);
    EXPECT_EQ(input.error(), error);
  }
}

TEST(Input, UngetGivesTheByteBackBeforeAnyReadAhead) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {{"ab", "ab"}, {"\rx", "\rx"}, {"\r\r\n", "\r\n"}, {"\r\n", "\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    FakeHost host;
    host.input = c.input;
    Input input(host);
    const int first = input.get();
    input.unget(first);
    EXPECT_EQ(read_all(input), c.expected);
  }
}

}  // namespace
