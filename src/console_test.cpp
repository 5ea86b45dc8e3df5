/*
 * Checks how console::Output and console::Input behave at the level of single host calls, with
 * fake streams in place of real descriptors. Each test builds a Faces, sets up the terminal flags,
 * the input or the planned failures, then makes an Output or Input on it and compares the bytes,
 * write sizes and call counts that the fakes recorded. Variants of fake::Streams narrow, stall or
 * end the writes. The later part models in plain code what must reach standard error when standard
 * output fails, and compares it with what did. Buffered output has to be flushed before its bytes
 * can be checked.
 */
#include "console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_process.hpp"
#include "support/fake_record.hpp"
#include "support/fake_streams.hpp"

namespace {

using namespace std::string_view_literals;
using console::Input;
using console::Output;

// The faces that the console uses: the standard streams (a fake::Streams, or a variant of it of
// a test's own made with `args`) and the signals that cut their writes short.
template <typename Streams = fake::Streams>
struct Faces {
  // Hands `streams` references to the two members declared before it. Members are initialised in
  // the order of their declaration, so `record` and `signals` have to stay above `streams`.
  template <typename... Args>
  explicit Faces(Args... args) : streams(record, signals, args...) {}
  fake::Record record;
  fake::Signals signals;
  Streams streams;
};

// Sizes in the tests follow from this one, but the case of 2000 short prints also needs 12000
// bytes to fill two buffers and not three, which holds for a buffer above 4000 and up to 6000
// bytes.
constexpr std::size_t kBuffer = Output::kBufferSize;

// Takes at most `limit` bytes per write, as a pipe or a slow terminal may.
class PartialWrites : public fake::Streams {
 public:
  PartialWrites(fake::Record& record, fake::Signals& signals, std::size_t limit)
      : Streams(record, signals), limit_(limit) {}
  // Cuts the size before passing the call on, so the caller sees a short count and has to go on
  // from the first byte that was not taken.
  long write(int fd, const char* data, std::size_t size) override {
    return Streams::write(fd, data, std::min(size, limit_));
  }

 private:
  std::size_t limit_;
};

// Accepts writes but takes no byte of them.
class StuckWrites : public fake::Streams {
 public:
  using Streams::Streams;
  long write(int fd, const char* data, std::size_t) override { return Streams::write(fd, data, 0); }
};

// Records how many bytes each read asks for.
class ReadSizes : public fake::Streams {
 public:
  using Streams::Streams;
  // Notes the size before the read is made, so the read that meets the end of the input is listed
  // too.
  long read(int fd, char* buffer, std::size_t size) override {
    read_sizes.push_back(size);
    return Streams::read(fd, buffer, size);
  }
  std::vector<std::size_t> read_sizes;
};

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Puts "\r" before each "\n" without looking at the byte before it, so a "\r\n" in the text comes
// out as "\r\r\n", as Output is expected to do.
std::string testing_crlf(const std::string& text) {
  std::string out;
  for (const char ch : text) out += ch == '\n' ? "\r\n" : std::string(1, ch);
  return out;
}

template <typename Streams>
std::ptrdiff_t stderr_writes(const Faces<Streams>& host) {
  // Counts the log entries that equal "write 2" as a whole, one for each write to descriptor 2.
  return std::count(host.record.log.begin(), host.record.log.end(), "write 2");
}

// Uses up the input. The result looks the same whether the input ended or a read failed, so
// callers that care ask error() afterwards. `c` is an int to keep Input::kEnd apart from every
// byte value.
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

// Only "\n" changes, whatever stands before it. The last entry needs the sv suffix: without it the
// text would end at its leading "\0" and the entry would be empty.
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
      Faces<> host;
      host.streams.stdout_terminal = terminal;
      Output out = Output::standard_output(host.streams, host.signals);
      ASSERT_EQ(out.print(t.text), 0);
      ASSERT_EQ(out.flush(), 0);
      EXPECT_EQ(host.streams.output, t.expected);

      // Standard error is not flushed before it is checked: its bytes must be there when print
      // returns, also when standard output is buffered.
      Output err = Output::standard_error(host.streams, host.signals);
      ASSERT_EQ(err.print(t.text), 0);
      EXPECT_EQ(host.streams.errors, t.expected);
    }
  }
}

TEST(Output, PiecesOfOnePrintFollowEachOther) {
  Faces<> host;
  Output out = Output::standard_output(host.streams, host.signals);
  // A line end in the middle of a piece is translated like one at its end, and an empty piece adds
  // nothing.
  ASSERT_EQ(out.print({"Deleted:  ", "/tmp/a\n.tmp", "", "\n"}), 0);
  ASSERT_EQ(out.print("next"), 0);
  ASSERT_EQ(out.flush(), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /tmp/a\r\n.tmp\r\nnext");
}

// --- Output on a terminal: each print whole, at once, in one write.

TEST(OutputOnTerminal, EachPrintIsOneWriteBeforeItReturns) {
  Faces<> host;
  host.streams.stdout_terminal = true;
  Output out = Output::standard_output(host.streams, host.signals);
  ASSERT_EQ(out.print({"Deleted:  ", "/tmp/a.tmp", "\n"}), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /tmp/a.tmp\r\n");
  ASSERT_EQ(out.print("x"), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /tmp/a.tmp\r\nx");
  // The first print is 10 bytes of label, 10 of path and 2 for "\r\n", which makes 22 in one write
  // although it came in three pieces.
  EXPECT_EQ(host.streams.output_writes, (std::vector<std::size_t>{22, 1}));
}

TEST(OutputOnTerminal, PrintOfAnySizeIsOneWrite) {
  // Sizes just below, at and above the buffer's, and one far beyond it. The last is 20000 bytes
  // that grow to 24000 when translated, so a terminal's print must not be split where a buffer
  // would end.
  const std::string texts[] = {
      std::string(kBuffer - 1, 'x'),
      std::string(kBuffer, 'x'),
      std::string(kBuffer + 1, 'x'),
      std::string(kBuffer - 1, 'x') + "\n",  // grows past the buffer only when translated
      repeated("line\n", 4000),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::Message() << "text of " << text.size() << " bytes");
    Faces<> host;
    host.streams.stdout_terminal = true;
    Output out = Output::standard_output(host.streams, host.signals);
    ASSERT_EQ(out.print({text, "!"}), 0);
    // One byte for the "!" and one more for each "\n", which takes two bytes when written. The "!"
    // comes last to show that the piece after a long one goes into the same write.
    const std::size_t expected =
        text.size() + 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(host.streams.output_writes, std::vector<std::size_t>{expected});
    EXPECT_EQ(host.streams.output.size(), expected);
    EXPECT_EQ(host.streams.output.back(), '!');
  }
}

TEST(OutputOnTerminal, EmptyPrintWritesNothing) {
  Faces<> host;
  host.streams.stdout_terminal = true;
  Output out = Output::standard_output(host.streams, host.signals);
  ASSERT_EQ(out.print({"", ""}), 0);
  EXPECT_EQ(host.record.calls["write"], 0);
}

TEST(OutputOnStandardError, UnbufferedEvenWhenStandardOutputIsNot) {
  Faces<> host;
  Output err = Output::standard_error(host.streams, host.signals);
  ASSERT_EQ(err.print({"morvante: ", "cannot read", "\n"}), 0);
  EXPECT_EQ(host.streams.errors, "morvante: cannot read\r\n");
  ASSERT_EQ(err.print(std::string(3 * kBuffer, 'e')), 0);
  // One write for each print, even though the second is three buffers long.
  EXPECT_EQ(stderr_writes(host), 2);
  EXPECT_TRUE(host.streams.output.empty());
}

// --- Buffered output: writes of exactly the buffer's size, the rest at flush.

TEST(BufferedOutput, HoldsEverythingBelowTheBufferSizeUntilFlush) {
  Faces<> host;
  Output out = Output::standard_output(host.streams, host.signals);
  // Prints of one byte each fill the buffer up to one free byte. No write may happen yet, since
  // only a full buffer is written before a flush.
  for (std::size_t i = 0; i < kBuffer - 1; ++i) ASSERT_EQ(out.print("x"), 0);
  EXPECT_EQ(host.record.calls["write"], 0);
  ASSERT_EQ(out.flush(), 0);
  EXPECT_EQ(host.streams.output_writes, std::vector<std::size_t>{kBuffer - 1});
}

TEST(BufferedOutput, WritesFullBuffersWhileFilling) {
  struct Case {
    std::vector<std::string> prints;
    // The sizes of the writes that the prints alone cause, in order.
    std::vector<std::size_t> before_flush;
    std::size_t at_flush;  // 0: nothing left to write
  };
  // A buffer is written as soon as it is full, not when the next byte comes: a print of exactly
  // kBuffer bytes leaves nothing for flush. Sizes count translated bytes, so 2000 prints of
  // "line\n" make 2000 * 6 = 12000 bytes: two full buffers, and the rest at flush.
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
    Faces<> host;
    Output out = Output::standard_output(host.streams, host.signals);
    for (const std::string& text : c.prints) ASSERT_EQ(out.print(text), 0);
    EXPECT_EQ(host.streams.output_writes, c.before_flush);
    ASSERT_EQ(out.flush(), 0);
    // The writes before the flush must still be the same ones, with at most one more after them.
    std::vector<std::size_t> all_writes = c.before_flush;
    if (c.at_flush != 0) all_writes.push_back(c.at_flush);
    EXPECT_EQ(host.streams.output_writes, all_writes);

    std::string expected;
    for (const char ch : all) expected += ch == '\n' ? "\r\n" : std::string(1, ch);
    EXPECT_EQ(host.streams.output, expected);
  }
}

TEST(BufferedOutput, FlushWithNothingHeldWritesNothing) {
  Faces<> host;
  Output out = Output::standard_output(host.streams, host.signals);
  ASSERT_EQ(out.flush(), 0);
  ASSERT_EQ(out.print(std::string(kBuffer, 'x')), 0);
  ASSERT_EQ(out.flush(), 0);
  // The second flush finds the buffer empty again and must not send the same bytes twice.
  ASSERT_EQ(out.flush(), 0);
  EXPECT_EQ(host.streams.output_writes, std::vector<std::size_t>{kBuffer});
}

TEST(BufferedOutput, DestructorWritesNothing) {
  Faces<> host;
  {
    // The inner block ends the life of `out` before the checks. Text still held then is dropped
    // without a write, so whoever prints has to call flush and look at its result.
    Output out = Output::standard_output(host.streams, host.signals);
    ASSERT_EQ(out.print("held\n"), 0);
  }
  EXPECT_EQ(host.record.calls["write"], 0);
  EXPECT_TRUE(host.streams.output.empty());
}

// --- Write failures.

enum class Stream { terminal, buffered, standard_error };

// Sets the terminal flag before the Output is made, so that it holds from the first use on. The
// Output goes on writing through `host`, which therefore has to outlive it.
template <typename Streams>
Output open(Faces<Streams>& host, Stream stream) {
  host.streams.stdout_terminal = stream == Stream::terminal;
  return stream == Stream::standard_error ? Output::standard_error(host.streams, host.signals)
                                          : Output::standard_output(host.streams, host.signals);
}

TEST(OutputFailure, IsReportedAndSticky) {
  for (const Stream stream : {Stream::terminal, Stream::buffered, Stream::standard_error}) {
    SCOPED_TRACE(testing::Message() << "stream " << static_cast<int>(stream));
    Faces<> host;
    const char* fd = stream == Stream::standard_error ? "2" : "1";
    // Just one write fails. Because a later one would go through, the empty streams and the
    // unchanged write count below show that Output itself refuses to write again.
    host.streams.fail("write", fd, host::err::kDiskFull, 1);  // later writes would succeed
    Output out = open(host, stream);
    EXPECT_FALSE(out.failed());

    // Cleared so that the code found afterwards can only have been set by the calls in between.
    // The same is done before each later call, as every refused call has to set the code anew.
    host::error_code = 0;
    const int printed = out.print("first\n");
    const int flushed = out.flush();
    // A buffered stream only holds the 7 bytes of the first line, so its failure shows at flush.
    // The other two write inside print, so it shows there.
    EXPECT_EQ(stream == Stream::buffered ? flushed : printed, -1);
    EXPECT_EQ(host::error_code, host::err::kDiskFull);
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.error_code(), host::err::kDiskFull);

    const int writes = host.record.calls["write"];
    host::error_code = 0;
    // Fails with the code of the first failure, without a new write.
    EXPECT_EQ(out.print("second\n"), -1);
    EXPECT_EQ(host::error_code, host::err::kDiskFull);
    host::error_code = 0;
    EXPECT_EQ(out.flush(), -1);
    EXPECT_EQ(host::error_code, host::err::kDiskFull);
    EXPECT_EQ(host.record.calls["write"], writes);
    EXPECT_TRUE(host.streams.output.empty());
    EXPECT_TRUE(host.streams.errors.empty());
  }
}

TEST(OutputFailure, BufferedPrintFailsWhenTheFullBufferCannotBeWritten) {
  Faces<> host;
  host.streams.fail("write", "1", host::err::kBrokenPipe);
  Output out = Output::standard_output(host.streams, host.signals);
  EXPECT_EQ(out.print(std::string(kBuffer - 1, 'x')), 0);
  // The first "x" fills the buffer, and the write of the full buffer fails. That makes this print
  // fail, although most of the bytes lost came from the print before it.
  EXPECT_EQ(out.print("xx"), -1);
  EXPECT_EQ(out.error_code(), host::err::kBrokenPipe);
  EXPECT_EQ(host.record.calls["write"], 1);
}

TEST(OutputFailure, InterruptedWritesAreRetried) {
  for (const Stream stream : {Stream::terminal, Stream::buffered, Stream::standard_error}) {
    SCOPED_TRACE(testing::Message() << "stream " << static_cast<int>(stream));
    Faces<> host;
    host.streams.fail("write", "", host::err::kInterrupted, 2);
    Output out = open(host, stream);
    ASSERT_EQ(out.print({"a", "b\n"}), 0);
    ASSERT_EQ(out.flush(), 0);
    EXPECT_FALSE(out.failed());
    EXPECT_EQ(host.streams.output + host.streams.errors, "ab\r\n");
    // Two interrupted writes and the one that takes all 4 bytes. A higher count would mean that
    // the pieces were written apart.
    EXPECT_EQ(host.record.calls["write"], 3);
  }
}

TEST(OutputFailure, PartialWritesAreCompleted) {
  // 600 lines of 21 bytes become 13200 bytes when translated, several buffers long. With the
  // brackets that is 13202 bytes, so the limit of 1 takes as many writes, while the limit of
  // kBuffer - 1 leaves a single byte of each full buffer for a second write.
  const std::string text = repeated("Deleted:  /tmp/x.tmp\n", 600);
  std::string expected;
  for (const char ch : text) expected += ch == '\n' ? "\r\n" : std::string(1, ch);
  for (const std::size_t limit : {std::size_t{1}, std::size_t{7}, kBuffer - 1}) {
    for (const Stream stream : {Stream::terminal, Stream::buffered, Stream::standard_error}) {
      SCOPED_TRACE(testing::Message() << "stream " << static_cast<int>(stream) << ", at most "
                                      << limit << " bytes a write");
      Faces<PartialWrites> host(limit);
      Output out = open(host, stream);
      ASSERT_EQ(out.print({"[", text, "]"}), 0);
      ASSERT_EQ(out.flush(), 0);
      // Only one of the two streams is written in each round, so joining them checks the one used
      // and that the other stayed empty.
      EXPECT_EQ(host.streams.output + host.streams.errors, "[" + expected + "]");
    }
  }
}

TEST(OutputFailure, WriteThatTakesNothingFailsInsteadOfLooping) {
  Faces<StuckWrites> host;
  host.streams.stdout_terminal = true;
  Output out = Output::standard_output(host.streams, host.signals);
  // A write that returns 0 sets no error code of its own. Output has to stop there and report kIo,
  // or it would offer the same bytes for ever.
  EXPECT_EQ(out.print("text"), -1);
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(out.error_code(), host::err::kIo);
}

// --- Signals and destinations that are not ready.

// Standard output takes at most `limit` bytes a write; before each write `before_write` runs.
class SlowWrites : public fake::Streams {
 public:
  SlowWrites(fake::Record& record, fake::Signals& signals, std::size_t limit)
      : Streams(record, signals), limit_(limit) {}
  long write(int fd, const char* data, std::size_t size) override {
    // The hook runs before the base class sees the call, so inside it the recorded count of writes
    // does not yet include this one. The check for an empty function is needed because calling one
    // throws.
    if (fd == host::kStdout && before_write) before_write();
    return Streams::write(fd, data, std::min(size, limit_));
  }
  std::function<void()> before_write;

 private:
  std::size_t limit_;
};

constexpr int kTerm = 15;

TEST(OutputSignals, WritesGoOnUntilAllIsTakenUnlessASignalComesDuringThem) {
  struct Case {
    const char* what;
    std::size_t limit;       // bytes taken per write
    int interrupted_writes;  // writes that fail as a signal makes them fail
    int would_block_writes;  // writes refused by a destination that does not wait
    bool signal_before;      // a signal noted before the print
    bool signal_during;      // a signal noted during the first write
    bool given_up;
  };
  // What counts is whether a signal comes while a write is under way. One noted earlier does not
  // stop the write by itself, so Output cannot simply ask whether a signal has ever been noted:
  // the rows with a signal before the print and no interruption must still deliver everything.
  const Case cases[] = {
      {"taken a little at a time", 7, 0, 0, false, false, false},
      {"interrupted without a signal noted", 1000, 2, 0, false, false, false},
      {"not ready, waited for", 1000, 0, 3, false, false, false},
      {"a signal noted before the write", 7, 0, 0, true, false, false},
      {"a signal noted before, and not ready", 1000, 0, 3, true, false, false},
      {"a signal during a write that takes part", 7, 0, 0, false, true, true},
      {"a signal during a write that takes nothing", 1000, 1, 0, false, true, true},
      // The host gives up a write that waits for long once a signal has been noted.
      {"a signal noted before a write given up", 1000, 1, 0, true, false, true},
  };
  // 20 lines of 20 translated bytes make 400. A limit of 7 needs 58 writes for them, a limit of
  // 1000 just one. The text is smaller than the buffer, so a buffered stream with no signal noted
  // writes it first at flush.
  const std::string text = repeated("Deleted:  /t/x.tmp\n", 20);
  for (const Case& c : cases) {
    for (const bool terminal : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (terminal ? " on a terminal" : " buffered"));
      Faces<SlowWrites> host(c.limit);
      host.signals.caught = true;
      host.streams.stdout_terminal = terminal;
      // A count of 0 plans no failure, so both lines can run for every case.
      host.streams.fail("write", "1", host::err::kInterrupted, c.interrupted_writes);
      host.streams.fail("write", "1", host::err::kWouldBlock, c.would_block_writes);
      host.streams.before_write = [&host, &c] {
        // The count is still 0 while the first write is being made, so the signal is noted once,
        // during that write, and not during the ones after it.
        if (c.signal_during && host.record.calls["write"] == 0) host.signals.note(kTerm);
      };
      Output out = Output::standard_output(host.streams, host.signals);
      if (c.signal_before) host.signals.note(kTerm);
      const int printed = out.print(text);
      const int flushed = out.flush();
      // The failure shows in print on a terminal and may show only in flush on a buffered stream,
      // so the two results are judged together.
      EXPECT_EQ(printed == 0 && flushed == 0, !c.given_up);
      EXPECT_EQ(out.failed(), c.given_up);
      // Each refused write is followed by exactly one wait. Trying again without waiting would
      // keep the processor busy until the destination is ready.
      EXPECT_EQ(host.record.calls["wait_writable"], c.would_block_writes);
      if (c.given_up) {
        EXPECT_EQ(out.error_code(), host::err::kInterrupted);
        EXPECT_EQ(host.record.calls["write"], 1) << "nothing more is waited for";
      } else {
        EXPECT_EQ(host.streams.output, testing_crlf(text));
      }
    }
  }
}

TEST(OutputSignals, InterruptionsThatNoSignalExplainsEndInAFailure) {
  for (const Stream stream : {Stream::terminal, Stream::buffered, Stream::standard_error}) {
    SCOPED_TRACE(testing::Message() << "stream " << static_cast<int>(stream));
    Faces<> host;
    // With every write interrupted and no signal noted, retrying without a bound would never
    // return. The test leaves the bound open: more than one try is needed here, and
    // InterruptedWritesAreRetried needs two interruptions to be survived.
    host.streams.fail("write", "", host::err::kInterrupted);  // every try, for ever
    Output out = open(host, stream);
    const int printed = out.print("line\n");
    EXPECT_EQ(stream == Stream::buffered ? out.flush() : printed, -1);
    EXPECT_EQ(out.error_code(), host::err::kInterrupted);
    EXPECT_GT(host.record.calls["write"], 1) << "an interruption is tried again";
  }
}

TEST(OutputSignals, OnceASignalIsNotedEachPrintIsWrittenAtOnce) {
  Faces<> host;
  host.signals.caught = true;
  Output out = Output::standard_output(host.streams, host.signals);
  ASSERT_EQ(out.print("held\n"), 0);
  EXPECT_EQ(host.record.calls["write"], 0);
  host.signals.note(kTerm);
  ASSERT_EQ(out.print("line\n"), 0);
  EXPECT_EQ(host.streams.output, "held\r\nline\r\n");
  ASSERT_EQ(out.print("next\n"), 0);
  // The print after the signal takes the 6 held bytes along in front of its own 6, so the order is
  // kept and one write of 12 is made. The next print is written alone.
  EXPECT_EQ(host.streams.output_writes, (std::vector<std::size_t>{12, 6}));
}

TEST(OutputSignals, SignalDuringTheWaitForADestinationGivesUp) {
  Faces<> host;
  host.streams.fail("write", "1", host::err::kWouldBlock);
  host.record.before = [&host](const std::string& operation, const std::string&) {
    // Notes the signal just as Output starts to wait. As every write is refused, only this signal
    // can end the loop of writing and waiting.
    if (operation == "wait_writable") host.signals.note(kTerm);
  };
  Output out = Output::standard_output(host.streams, host.signals);
  // Succeeds because the line is merely held. The refused write, the wait and the failure all
  // happen in the flush below, which reports the interruption and not the refusal.
  ASSERT_EQ(out.print("line\n"), 0);
  EXPECT_EQ(out.flush(), -1);
  EXPECT_EQ(out.error_code(), host::err::kInterrupted);
  EXPECT_EQ(host.record.calls["wait_writable"], 1);
  EXPECT_EQ(host.record.calls["write"], 1);
}

// --- Paths: a terminal gets none of their control bytes.

TEST(OutputPaths, ControlBytesOfPathsBecomeQuestionMarksOnATerminalOnly) {
  // C0 controls and DEL; C1 controls in their UTF-8 form (CSI and NEL), a character that is not
  // one (no-break space), and lone bytes that are no character at all.
  const std::string_view name =
      "a\x1b]0;x\a\r\n\x7f\t\x01\x1f \x80\xff\0\xc2\x9b"
      "31m\xc2\x85\xc2\xa0\x9b\xc2~.tmp"sv;
  // A C1 control in its UTF-8 form takes two bytes but becomes one "?", as "\xc2\x9b" before "31m"
  // does. The "\0", the no-break space and the lone bytes stay. The path's own "\r" and "\n" turn
  // into "?", while the "\n" piece after the path is still written as a line end.
  const std::string on_terminal =
      "\a\t" + std::string("a?]0;x??????? \x80\xff\0?31m?\xc2\xa0\x9b\xc2~.tmp"sv) + "\r\n";
  // Away from a terminal a "\n" inside a path is translated like any other, so the "\r\n" in the
  // name comes out as "\r\r\n".
  const std::string elsewhere = "\a\t" + testing_crlf(std::string(name)) + "\r\n";
  // Each stream is judged on its own.
  for (const bool out_terminal : {false, true}) {
    for (const bool err_terminal : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "terminal: output " << out_terminal << ", error " << err_terminal);
      Faces<> host;
      host.streams.stdout_terminal = out_terminal;
      host.streams.stderr_terminal = err_terminal;
      Output out = Output::standard_output(host.streams, host.signals);
      Output err = Output::standard_error(host.streams, host.signals);
      // The program's own control bytes (the prompt's bell, tabs, line ends) stay as they are.
      ASSERT_EQ(out.print({"\a\t", console::path(name), "\n"}), 0);
      ASSERT_EQ(err.print({"\a\t", console::path(name), "\n"}), 0);
      ASSERT_EQ(out.flush(), 0);
      EXPECT_EQ(host.streams.output, out_terminal ? on_terminal : elsewhere);
      EXPECT_EQ(host.streams.errors, err_terminal ? on_terminal : elsewhere);
    }
  }
}

TEST(OutputPaths, PathsPassedOnToATerminalLoseTheirControlsThere) {
  Faces<> host;
  host.streams.stderr_terminal = true;
  host.streams.fail("write", "1", host::err::kDiskFull);
  Output out = Output::standard_output(host.streams, host.signals);
  Output err = Output::standard_error(host.streams, host.signals);
  // From here on, what `out` cannot write goes to `err`, which has to live as long as `out` is
  // used.
  out.send_unwritten_to(err);
  // Nothing is written yet, and standard output is not a terminal, so the path has to be held with
  // its controls and with the knowledge that it is a path. Only when it is passed on does standard
  // error turn the escape, the two-byte control and the line end into one "?" each.
  EXPECT_EQ(out.print({"Deleted:  ", console::path("/t/\x1b[2J\xc2\x9b\n.tmp"), "\n"}), 0);
  // The flush fails even though standard error took the whole line: delivery by the fallback does
  // not undo the failure.
  EXPECT_EQ(out.flush(), -1);
  EXPECT_EQ(host.streams.errors, "Deleted:  /t/?[2J??.tmp\r\n");
}

// How a path is shown on a terminal by how it shows text: where in UTF-8, each byte that is not
// part of valid UTF-8 is one '?'; elsewhere each byte 0x80 to 0x9F. Controls go everywhere.
struct Shown {
  std::string_view what;
  std::string_view path;
  std::string_view in_utf8;
  // Judged byte by byte apart from the two-byte C1 controls: "\xe2\x82\xac" becomes "\xe2?\xac",
  // as only its middle byte lies in 0x80 to 0x9F.
  std::string_view in_other;
  // Only controls are replaced here, the two-byte C1 form included. Bytes that are not valid UTF-8
  // stay as they are.
  std::string_view as_characters;
};

// In UTF-8 a broken sequence gives one "?" for each of its bytes, so the 18 bytes of overlong
// forms give 18. It must not swallow what follows: in "\xc3x" the "x" stays, and in "\xc3\x1b" the
// escape after the lead byte is still replaced in all three columns. Literals are split where a
// hex escape would otherwise run on into the next character.
const Shown kShown[] = {
    {"ASCII", "a.tmp", "a.tmp", "a.tmp", "a.tmp"},
    {"controls", "\x01\x1b[2J\x7f\n", "??[2J??", "??[2J??", "??[2J??"},
    {"valid of 2, 3, 4 bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2?\xac\xf0???",
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"edges of the ranges",
     "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
     "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
     "\xc2\xa0\xdf\xbf\xe0\xa0?\xef\xbf\xbf\xf0???\xf4?\xbf\xbf",
     "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
    {"C1 controls in UTF-8", "\xc2\x80\xc2\x9b\xc2\x9f", "???", "???", "???"},
    {"overlong", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xe0\x9f\xbf\xf0\x80\x80\xaf\xf0\x8f\xbf\xbf",
     "??????????????????", "\xc0\xaf\xc1\xbf\xe0?\xaf\xe0?\xbf\xf0??\xaf\xf0?\xbf\xbf",
     "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xe0\x9f\xbf\xf0\x80\x80\xaf\xf0\x8f\xbf\xbf"},
    {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", "??????", "\xed\xa0?\xed\xbf\xbf",
     "\xed\xa0\x80\xed\xbf\xbf"},
    {"truncated", "\xc3x\xe2\x82x\xf0\x9f\x98", "?x??x???", "\xc3x\xe2?x\xf0??",
     "\xc3x\xe2\x82x\xf0\x9f\x98"},
    {"truncated at the end", "a\xe2\x82", "a??", "a\xe2?", "a\xe2\x82"},
    {"lone continuation bytes", "\x80\x9f\xa0\xbf", "????", "??\xa0\xbf", "\x80\x9f\xa0\xbf"},
    {"0x9B alone",
     "\x9b"
     "2J",
     "?2J", "?2J",
     "\x9b"
     "2J"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "????", "\xf4???", "\xf4\x90\x80\x80"},
    {"0xF5 to 0xFF", "\xf5\xf8\xfc\xfe\xff", "?????", "\xf5\xf8\xfc\xfe\xff",
     "\xf5\xf8\xfc\xfe\xff"},
    {"a lead byte on a control", "\xc3\x1b\xe2\x82\n", "?????", "\xc3?\xe2??", "\xc3?\xe2\x82?"},
};

TEST(OutputPaths, BytesATerminalWouldDropOrActOnShowAsItShowsText) {
  for (const Shown& c : kShown) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(console::shown_on_terminal(c.path, host::TerminalText::utf8), c.in_utf8);
    EXPECT_EQ(console::shown_on_terminal(c.path, host::TerminalText::other), c.in_other);
    EXPECT_EQ(console::shown_on_terminal(c.path, host::TerminalText::characters), c.as_characters);
    // A terminal shows them so, also when they are passed on to it.
    for (const bool out_terminal : {false, true}) {
      Faces<> host;
      host.streams.stdout_terminal = out_terminal;
      host.streams.stderr_terminal = true;
      host.streams.text_on_terminal = host::TerminalText::utf8;
      // Standard output never takes anything, so the line always ends on the standard error
      // terminal. It must look the same whether the path was first meant for a terminal or for a
      // file.
      host.streams.fail("write", "1", host::err::kDiskFull);
      Output out = Output::standard_output(host.streams, host.signals);
      Output err = Output::standard_error(host.streams, host.signals);
      out.send_unwritten_to(err);
      out.print({"x ", console::path(c.path), "\n"});
      out.flush();
      EXPECT_EQ(host.streams.errors, "x " + std::string(c.in_utf8) + "\r\n");
    }
    // A file gets them byte for byte.
    Faces<> host;
    // No stream is a terminal here, so this setting must have no effect on the bytes.
    host.streams.text_on_terminal = host::TerminalText::utf8;
    Output out = Output::standard_output(host.streams, host.signals);
    out.print({"x ", console::path(c.path), "\n"});
    out.flush();
    EXPECT_EQ(host.streams.output, "x " + testing_crlf(std::string(c.path)) + "\r\n");
  }
}

TEST(OutputPaths, HowATerminalShowsTextIsAskedOnceAtItsFirstPath) {
  Faces<> host;
  host.streams.stdout_terminal = true;
  host.streams.text_on_terminal = host::TerminalText::other;
  Output out = Output::standard_output(host.streams, host.signals);
  Output err = Output::standard_error(host.streams, host.signals);  // a pipe
  out.print("screen\n");
  // A path on a stream that is no terminal is written as it is, so there is no reason to ask how
  // text is shown.
  err.print({"on a pipe ", console::path("\x9b"), "\n"});
  EXPECT_EQ(host.record.calls["terminal_text"], 0) << "no path on the terminal yet";
  out.print({console::path("a\x9b"), "\n"});
  out.print({console::path("b\x9b"), "\n"});
  // The second path uses the answer kept from the first one, so later prints cost no further host
  // call.
  EXPECT_EQ(host.record.calls["terminal_text"], 1);
  EXPECT_EQ(host.streams.output, "screen\r\na?\r\nb?\r\n");
  EXPECT_EQ(host.streams.errors, "on a pipe \x9b\r\n");
}

// --- What standard output fails to write goes to standard error.

// Standard output takes `capacity` bytes in all, then fails as a full disk does.
class CapacityWrites : public fake::Streams {
 public:
  CapacityWrites(fake::Record& record, fake::Signals& signals, std::size_t capacity)
      : Streams(record, signals), capacity_(capacity) {}
  // The write that reaches the capacity is cut short and still succeeds; the failure comes with
  // the write after it. Output thus has to remember how far a write got before the one that
  // failed.
  long write(int fd, const char* data, std::size_t size) override {
    if (fd != host::kStdout) return Streams::write(fd, data, size);
    if (capacity_ == 0) return host::fail(host::err::kDiskFull);
    const std::size_t taken = std::min(size, capacity_);
    capacity_ -= taken;
    return Streams::write(fd, data, taken);
  }

 private:
  std::size_t capacity_;
};

struct Byte {
  char c;
  // Whether the byte came from a path. A "\n" in a path and one that ends a line have the same
  // value but are shown differently, and only the second one separates lines.
  bool path;
};

// A small model of the expected form, enough for the paths of Report, which hold no bytes above
// 0x7F. A "\n" from a path is "?" on a terminal and "\r\n" elsewhere. The value is taken as
// unsigned because a negative char would pass for a control.
std::string shown(const Byte& b, bool terminal) {
  const auto u = static_cast<unsigned char>(b.c);
  if (terminal && b.path && (u < 0x20 || u == 0x7f) && u != 0) return "?";
  return b.c == '\n' ? "\r\n" : std::string(1, b.c);
}

// Lines of other text that take `size` bytes as a stream writes them ("\n" as "\r\n").
std::string filler_lines(std::size_t size) {
  std::string text;
  // A line takes at least the 2 bytes of its "\r\n", so the condition also keeps `left - 2` from
  // wrapping around. For 1500 bytes this makes a line of 1000 and one of 496: 1002 + 498.
  for (std::size_t left = size; left >= 2;) {
    const std::size_t line = std::min<std::size_t>(left - 2, 1000);
    text += std::string(line, 'x') + "\n";
    left -= line + 2;
  }
  return text;
}

// Report lines with paths that hold line ends and escapes, after `filler` bytes of lines of other
// text, so that the end of the buffer falls on every byte of the first report lines in turn.
struct Report {
  std::vector<std::vector<console::Piece>> prints;
  std::vector<std::string> paths;
  explicit Report(std::size_t filler) : paths{filler_lines(filler)} {
    prints.push_back({paths[0]});
    // The number makes each line different, so a lost or doubled line shows. The 120 lines take
    // 3250 bytes in a file and 3130 on a terminal, so with any filler used here the report runs
    // past the largest capacity and standard output is sure to fail.
    for (int i = 0; i < 120; ++i) paths.push_back("/t/\x1b[2J" + std::to_string(i) + "\n.tmp");
    for (std::size_t i = 1; i < paths.size(); ++i) {
      prints.push_back({"Deleted:  ", console::path(paths[i]), "\n"});
    }
  }
  // Every byte of the first `count` prints.
  std::vector<Byte> bytes(std::size_t count) const {
    std::vector<Byte> all;
    for (std::size_t p = 0; p < count; ++p) {
      for (const console::Piece& piece : prints[p]) {
        for (const char c : piece.text()) all.push_back({c, piece.is_path()});
      }
    }
    return all;
  }
};

// print takes its pieces as a braced list, whose length is fixed when compiled, so each length
// needs a call of its own. Prints of a Report have one piece, the filler, or three; any other
// number would not fit the default branch.
int print(Output& out, const std::vector<console::Piece>& pieces) {
  switch (pieces.size()) {
    case 1:
      return out.print({pieces[0]});
    default:
      return out.print({pieces[0], pieces[1], pieces[2]});
  }
}

TEST(OutputFallback, TakesExactlyWhatStandardOutputDidNotAsItShowsText) {
  for (const bool out_terminal : {false, true}) {
    for (const bool err_terminal : {false, true}) {
      // The first report line takes 26 bytes in a file, so fillers from kBuffer - 30 to kBuffer +
      // 1 move the end of the buffer over each of its bytes, and also onto the end of the filler
      // itself.
      for (std::size_t filler = kBuffer - 30; filler < kBuffer + 2; ++filler) {
        // From nothing taken, through a buffer cut one byte short, to a failure some bytes into
        // what follows the first full buffer.
        for (const std::size_t capacity :
             {std::size_t{0}, std::size_t{1}, kBuffer - 1, kBuffer, kBuffer + 1, kBuffer + 17}) {
          SCOPED_TRACE(testing::Message()
                       << "terminal: output " << out_terminal << ", error " << err_terminal
                       << "; filler " << filler << ", capacity " << capacity);
          const Report report(filler);
          Faces<CapacityWrites> host(capacity);
          host.streams.stdout_terminal = out_terminal;
          host.streams.stderr_terminal = err_terminal;
          Output out = Output::standard_output(host.streams, host.signals);
          Output err = Output::standard_error(host.streams, host.signals);
          out.send_unwritten_to(err);
          // As the cleaning step does: on after a print that fails only on a buffered stream,
          // where later prints go to the fallback too.
          std::size_t printed = 0;
          while (printed < report.prints.size()) {
            // Counted before the result is known, because the bytes of the print that fails belong
            // to the expected text as well.
            const int result = print(out, report.prints[printed++]);
            if (result != 0 && out_terminal) break;
          }
          out.flush();
          ASSERT_TRUE(out.failed());
          EXPECT_EQ(out.error_code(), host::err::kDiskFull);

          // What was taken is a head of the whole. Standard error goes on with the line whose
          // end was not taken, whole, from its first byte, as standard error shows text; a
          // terminal on standard output had the paths shown for a terminal: they stay so.
          const std::vector<Byte> bytes = report.bytes(printed);
          std::string whole;
          // Becomes the first byte that was not taken in full; the size of `bytes` means none
          // found yet. If only the "\r" of a line end got through, `whole` is longer than the
          // output at that "\n", so the cut is the "\n" and its line is repeated.
          std::size_t cut = bytes.size();
          for (std::size_t i = 0; i < bytes.size(); ++i) {
            whole += shown(bytes[i], out_terminal);
            if (whole.size() > host.streams.output.size() && cut == bytes.size()) cut = i;
          }
          // Steps back to just after the last line end that is not part of a path. If the cut
          // falls right after such an end, nothing is repeated; if it falls inside a path, the
          // line starts again at "Deleted:".
          std::size_t line = cut;
          while (line > 0 && !(bytes[line - 1].c == '\n' && !bytes[line - 1].path)) --line;
          std::string rest;
          for (std::size_t i = line; i < bytes.size(); ++i) {
            rest += shown(bytes[i], out_terminal || err_terminal);
          }
          EXPECT_EQ(host.streams.output, whole.substr(0, host.streams.output.size()));
          EXPECT_EQ(host.streams.errors, rest);
        }
      }
    }
  }
}

TEST(OutputFallback, ThatFailsTooLeavesTheFirstFailureToTell) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "buffered");
    Faces<> host;
    host.streams.stdout_terminal = terminal;
    host.streams.fail("write", "1", host::err::kDiskFull);
    host.streams.fail("write", "2", host::err::kBrokenPipe);
    Output out = Output::standard_output(host.streams, host.signals);
    Output err = Output::standard_error(host.streams, host.signals);
    out.send_unwritten_to(err);
    host::error_code = 0;
    // One byte more than the buffer, so that the write and its failure happen inside print on a
    // buffered stream too.
    EXPECT_EQ(out.print(std::string(kBuffer + 1, 'x')), -1);
    // Standard error fails last, with another code. Output has to set its own code again after the
    // fallback, or the caller would be told of the wrong failure.
    EXPECT_EQ(host::error_code, host::err::kDiskFull);
    EXPECT_EQ(out.error_code(), host::err::kDiskFull);
    EXPECT_EQ(err.error_code(), host::err::kBrokenPipe);
    EXPECT_EQ(out.flush(), -1);
    EXPECT_EQ(host::error_code, host::err::kDiskFull);
  }
}

// --- Input -------------------------------------------------------------------------------------

struct Reading {
  std::string_view input;
  bool regular_file;
  std::string_view expected;
};

// Line ends are not translated on input, so "\r" and "\n" come through as they are. Of two final
// Ctrl-Z bytes in a file only the last is dropped, and a pipe keeps its own, as nothing marks its
// last byte in advance.
const Reading kReadings[] = {
    {"", false, ""},
    {"abc", false, "abc"},
    {"a\r\nb", false, "a\r\nb"},
    {"\r\n\r\n", false, "\r\n\r\n"},
    {"a\rb", false, "a\rb"},
    {"a\r", false, "a\r"},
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
    {"a\r\n\x1a", true, "a\r\n"},
    {"", true, ""},
};

TEST(Input, DeliversEveryByteButAFinalCtrlZOfAFile) {
  for (const Reading& r : kReadings) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(r.input))
                                    << (r.regular_file ? " from a file" : " from a pipe"));
    Faces<> host;
    host.streams.input = r.input;
    host.streams.input_is_file = r.regular_file;
    Input input(host.streams);
    EXPECT_EQ(read_all(input), r.expected);
    EXPECT_FALSE(input.error());
  }
}

TEST(Input, BytesFromTheUpperHalfArePositive) {
  Faces<> host;
  host.streams.input = "\xff\x80";
  Input input(host.streams);
  // A byte passed on through a signed char would come out as -1 here instead of 255.
  EXPECT_EQ(input.get(), 255);
  EXPECT_EQ(input.get(), 128);
  EXPECT_EQ(input.get(), Input::kEnd);
}

TEST(Input, CtrlZRuleCountsFromWhereTheFileWasWhenReadingStarted) {
  Faces<> host;
  host.streams.input = "ab yes\x1a";
  host.streams.input_is_file = true;
  char skipped[3];
  // Moves the position to 3 of 7 bytes before the Input exists. The Ctrl-Z is then the fourth byte
  // that the Input reads, so it has to work out the end from the current position and not from the
  // file's size alone.
  for (char& c : skipped) ASSERT_EQ(host.streams.read(host::kStdin, &c, 1), 1);
  Input input(host.streams);
  EXPECT_EQ(read_all(input), "yes");
}

TEST(Input, AsksTheHostForOneByteAtATime) {
  Faces<ReadSizes> host;
  host.streams.input = "a\r\nb\rc d\n";
  Input input(host.streams);
  EXPECT_EQ(read_all(input), host.streams.input);
  // One read for each of the 9 bytes and one that finds the end. The parentheses matter: in braces
  // this would be a list of two sizes.
  EXPECT_EQ(host.streams.read_sizes, std::vector<std::size_t>(host.streams.input.size() + 1, 1));
}

TEST(Input, NeverWritesStandardOutput) {
  Faces<> host;
  host.streams.input = "yes\n";
  Output out = Output::standard_output(host.streams, host.signals);
  ASSERT_EQ(out.print("Delete? "), 0);
  Input input(host.streams);
  read_all(input);
  // The prompt is still held after all input was read. Input does not flush anything, so the code
  // that asks a question has to flush it first.
  EXPECT_EQ(host.record.calls["write"], 0);
}

TEST(Input, InterruptedReadsAreRetried) {
  Faces<> host;
  host.streams.input = "ab";
  host.streams.fail("read", "0", host::err::kInterrupted, 2);
  Input input(host.streams);
  EXPECT_EQ(read_all(input), "ab");
  EXPECT_FALSE(input.error());
}

TEST(Input, ReadErrorEndsTheInputAndIsKept) {
  Faces<> host;
  host.streams.input = "abc";
  host.record.before = [&host](const std::string& operation, const std::string&) {
    // The record has already counted the read when this hook runs, so 3 means the read now under
    // way, the one that would deliver "c". The failure planned here applies to that same read.
    if (operation == "read" && host.record.calls["read"] == 3)
      host.streams.fail("read", "0", host::err::kIo, 1);
  };
  Input input(host.streams);
  EXPECT_EQ(read_all(input), "ab");
  EXPECT_TRUE(input.error());
  EXPECT_EQ(input.error_code(), host::err::kIo);
}

TEST(Input, TheHostIsNotReadAgainAfterTheEnd) {
  for (const bool error : {false, true}) {
    SCOPED_TRACE(error ? "after a read error" : "at the end");
    Faces<> host;
    host.streams.input = "";
    if (error) host.streams.fail("read", "0", host::err::kIo, 1);
    Input input(host.streams);
    EXPECT_EQ(input.get(), Input::kEnd);
    // New bytes arrive after the end was reported, and they must not be delivered: the end is kept
    // by the Input, also when a read error caused it.
    host.streams.input = "more";
    EXPECT_EQ(input.get(), Input::kEnd);
    EXPECT_EQ(input.get(), Input::kEnd);
    EXPECT_EQ(host.record.calls["read"], 1);
    EXPECT_EQ(input.error(), error);
  }
}

TEST(Input, UngetGivesTheByteBack) {
  for (const std::string_view text : {"ab", "\rx", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    Faces<> host;
    host.streams.input = text;
    Input input(host.streams);
    const int first = input.get();
    // The byte given back comes first in what is read next, and the rest follows unchanged. The
    // texts with "\r" show that it needs no special treatment.
    input.unget(first);
    EXPECT_EQ(read_all(input), text);
  }
}

// A word ended by "\r" must be decided there: a pipe may deliver nothing more for a long time.
TEST(Input, CarriageReturnIsDeliveredWithoutReadingTheByteAfterIt) {
  Faces<> host;
  host.streams.input = "yes\r\n";
  Input input(host.streams);
  for (const char expected : {'y', 'e', 's', '\r'}) EXPECT_EQ(input.get(), expected);
  // Four bytes delivered by four reads: the "\n" has not been asked for yet. Looking ahead after
  // the "\r" would make this five.
  EXPECT_EQ(host.record.calls["read"], 4);
  EXPECT_EQ(input.get(), '\n');
}

}  // namespace
