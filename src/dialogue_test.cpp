/*
 * Feeds scripted standard input to dialogue::ask and checks the answer, how many reads it took,
 * what is left unread and whether an error is reported. Each scenario fills a fresh set of fakes,
 * wraps its streams in a console::Input and only then calls ask, so no bytes or counts carry over
 * from one to the next. The error tests hook the fake record to make one chosen read fail. The
 * last test covers the lowering on its own.
 */
#include "dialogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/fake_process.hpp"
#include "support/fake_record.hpp"
#include "support/fake_streams.hpp"

namespace {

using namespace std::string_literals;
using console::Input;
using dialogue::Answer;

// The dialogue reads standard input alone.
struct Faces {
  fake::Record record;
  fake::Signals signals;
  // Must stay the last member: members are initialised in declaration order, and this one is built
  // from the other two.
  fake::Streams streams{record, signals};
};

// Turns an answer into text so that a failed EXPECT_STREQ prints words instead of an enumerator's
// number.
const char* name(Answer answer) {
  switch (answer) {
    case Answer::yes:
      return "yes";
    case Answer::no:
      return "no";
    case Answer::none:
      return "none";
  }
  return "?";
}

// Drains the input through the same get() that ask uses, so a byte that ask put back comes out
// first. It makes further reads itself, so read counts must be checked before calling it.
std::string rest_of(Input& input) {
  std::string text;
  for (int c = input.get(); c != Input::kEnd; c = input.get()) text += static_cast<char>(c);
  return text;
}

struct Case {
  std::string input;
  Answer expected;
  bool regular_file = false;
};

// The inputs holding a NUL need the s suffix, since a plain literal would end at that byte. The
// long words straddle the 255 bytes that a word keeps: 252 + 3 fills the buffer exactly, while 253
// + 3 loses its final "s".
const Case kCases[] = {
    // The words themselves, in any ASCII case.
    {"yes", Answer::yes},
    {"YES", Answer::yes},
    {"Yes", Answer::yes},
    {"yEs", Answer::yes},
    {"no", Answer::no},
    {"NO", Answer::no},
    {"No", Answer::no},
    {"nO", Answer::no},
    // Other words are dropped, however close.
    {"y", Answer::none},
    {"n", Answer::none},
    {"ye", Answer::none},
    {"yes.", Answer::none},
    {"yess", Answer::none},
    {"noo", Answer::none},
    {"\"yes\"", Answer::none},
    {"ja", Answer::none},
    {"maybe yes", Answer::yes},
    {"maybe\nno", Answer::no},
    {"y n yes", Answer::yes},
    {"no yes", Answer::no},
    {"yes no", Answer::yes},
    // White space of every kind, and line ends of both kinds.
    {"\tyes", Answer::yes},
    {"   yes   ", Answer::yes},
    {"\n\n\nyes\n", Answer::yes},
    {"\r\nmaybe\r\nyes\r\n", Answer::yes},
    {"\v\fno", Answer::no},
    {"\ryes", Answer::yes},
    {"maybe\t \r\n\v\f no", Answer::no},
    // Control bytes other than those six, and bytes from 128 up, are word bytes.
    {"\x01yes", Answer::none},
    {"yes\x01", Answer::none},
    {"\x1byes", Answer::none},
    {"\0yes"s, Answer::none},
    {"yes\0"s, Answer::none},
    {"yes\0 no"s, Answer::no},
    {"\xC3\x89yes", Answer::none},
    {"yes\xC3\x89", Answer::none},
    {"\xC3\x89 yes", Answer::yes},
    {"\xA0yes", Answer::none},
    {"\x85no", Answer::none},
    {"\x7fyes", Answer::none},
    // No answer at all.
    {"", Answer::none},
    {"   \n\r\n", Answer::none},
    {"maybe later", Answer::none},
    // Ctrl-Z as the last byte of a regular file ends it; anywhere else it is a word byte.
    {"yes\x1a", Answer::yes, true},
    {"no\x1a", Answer::no, true},
    {"yes\x1a", Answer::none, false},
    {"\x1ayes", Answer::none, true},
    {"\x1a", Answer::none, true},
    {"yes\x1a\x1a", Answer::none, true},
    // Long words are read to their end and dropped as one word.
    {std::string(252, 'x') + "yes", Answer::none},
    {std::string(253, 'x') + "yes", Answer::none},
    {std::string(255, 'x') + "yes", Answer::none},
    {std::string(256, 'x') + "yes", Answer::none},
    {std::string(297, 'x') + "yes", Answer::none},
    {"yes" + std::string(253, 'x'), Answer::none},
    {std::string(255, 'a') + " yes", Answer::yes},
    {std::string(256, 'a') + " yes", Answer::yes},
    {std::string(300, 'a') + " yes", Answer::yes},
    {std::string(300, 'a') + "\tno yes", Answer::no},
    {std::string(100000, 'a') + "\nno", Answer::no},
};

TEST(Ask, Answers) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << testing::PrintToString(c.input) << (c.regular_file ? " from a file" : ""));
    Faces host;
    host.streams.input = c.input;
    host.streams.input_is_file = c.regular_file;
    Input input(host.streams);
    EXPECT_STREQ(name(dialogue::ask(input)), name(c.expected));
    // Shows that a none in the table comes from the input ending, not from a failed read.
    EXPECT_FALSE(input.error());
  }
}

TEST(Ask, ExactlySixBytesSeparateWords) {
  const std::string_view white_space = "\t\n\v\f\r ";
  for (int byte = 0; byte < 256; ++byte) {
    const char b = static_cast<char>(byte);
    SCOPED_TRACE(testing::Message() << "byte " << byte);
    Faces host;
    // A separating byte leaves "x" to be dropped and "yes" to be found; any other byte joins them
    // into one five-byte word, which is no answer.
    host.streams.input = "x"s + b + "yes";
    Input input(host.streams);
    // The view leaves out the literal's closing NUL, so byte 0 is rightly not found among the
    // separators.
    const bool separates = white_space.find(b) != std::string_view::npos;
    EXPECT_STREQ(name(dialogue::ask(input)), separates ? "yes" : "none");
  }
}

TEST(Ask, ReadsNothingAfterTheDecidingWord) {
  struct Stop {
    std::string_view input;
    Answer expected;
    // For "maybe no\tyes" that is 5 + 1 + 2 + 1 = 9, as the words passed over count too.
    int reads;  // the word's bytes and the white space byte that ends it
    // Starts with the white space byte that ended the word, because ask puts it back.
    std::string_view rest;
  };
  const Stop stops[] = {
      {"no yes", Answer::no, 3, " yes"},
      {"yes\nno", Answer::yes, 4, "\nno"},
      {"maybe no\tyes", Answer::no, 9, "\tyes"},
      {"  YES  no", Answer::yes, 6, "  no"},
      // A carriage return ends the word at once: the byte after it may be long in coming.
      {"yes\r\nno", Answer::yes, 4, "\r\nno"},
      {"yes\rno", Answer::yes, 4, "\rno"},
      {"maybe\r\nno\r\n", Answer::no, 10, "\r\n"},
  };
  for (const Stop& s : stops) {
    SCOPED_TRACE(testing::PrintToString(std::string(s.input)));
    Faces host;
    host.streams.input = s.input;
    Input input(host.streams);
    EXPECT_STREQ(name(dialogue::ask(input)), name(s.expected));
    // Checked before rest_of, whose own reads would raise the count.
    EXPECT_EQ(host.record.calls["read"], s.reads);
    EXPECT_EQ(rest_of(input), s.rest);
  }
}

TEST(Ask, ReadErrorGivesNoAnswer) {
  // The error comes at the given read, after the bytes before it were delivered.
  struct Failure {
    std::string_view input;
    int failing_read;
  };
  // Both ways out of ask are covered. With "maybe yes" failing at read 7, the error comes while
  // looking for the next word, so read_word returns false. With "yes" failing at read 4, a
  // complete "yes" is in the buffer and only the input.error() check keeps it from being accepted.
  const Failure failures[] = {
      {"yes", 1},   {"yes", 3},  // "ye", cut short
      {"yes", 4},                // "yes" may have gone on as "yesterday"
      {"maybe", 6}, {"maybe yes", 7},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(testing::Message() << f.input << ", failing read " << f.failing_read);
    Faces host;
    host.streams.input = f.input;
    // The failure is set up from inside the hook, when the count reaches the chosen read, so that
    // the reads before it still deliver their bytes. The hook holds references to host and f,
    // which both outlive the call to ask.
    host.record.before = [&host, &f](const std::string& operation, const std::string&) {
      if (operation == "read" && host.record.calls["read"] == f.failing_read) {
        host.streams.fail("read", "0", host::err::kIo, 1);
      }
    };
    Input input(host.streams);
    EXPECT_STREQ(name(dialogue::ask(input)), "none");
    EXPECT_TRUE(input.error());
    EXPECT_EQ(input.error_code(), host::err::kIo);
  }
}

TEST(Ask, ReadErrorAfterTheWordIsDecidedIsNeverMet) {
  for (const std::string_view input : {"yes\r", "yes\n", "yes "}) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    Faces host;
    host.streams.input = input;
    host.record.before = [&host](const std::string& operation, const std::string&) {
      // Three letters and the white space byte take four reads, so the fifth would be the first
      // one past the decision.
      if (operation == "read" && host.record.calls["read"] == 5)
        host.streams.fail("read", "0", host::err::kIo);
    };
    Input input_stream(host.streams);
    EXPECT_STREQ(name(dialogue::ask(input_stream)), "yes");
    EXPECT_FALSE(input_stream.error());
  }
}

// The word loop in ask has no handling for interruptions and stops at kEnd, so this relies on
// Input::get() not reporting an interrupted read as the end.
TEST(Ask, InterruptedReadsDoNotEndTheWord) {
  Faces host;
  host.streams.input = "yes";
  host.streams.fail("read", "0", host::err::kInterrupted, 3);
  Input input(host.streams);
  EXPECT_STREQ(name(dialogue::ask(input)), "yes");
  EXPECT_FALSE(input.error());
}

TEST(LowerAscii, ChangesOnlyAsciiCapitals) {
  // The characters @ [ ` { are the direct neighbours of the two ASCII letter ranges, so a bound
  // off by one would show. The bytes from 128 up must come through unchanged whether char is
  // signed or not. It is an array because the text is lowered in place.
  char text[] = "AZaz@[`{09 MiXeD.TMP\xC3\x89\xC9\x80\xFF";
  dialogue::lower_ascii(text);
  EXPECT_STREQ(text, "azaz@[`{09 mixed.tmp\xC3\x89\xC9\x80\xFF");
  // Needs the single-character overload to stay constexpr.
  static_assert(dialogue::lower_ascii('Q') == 'q');
}

}  // namespace
