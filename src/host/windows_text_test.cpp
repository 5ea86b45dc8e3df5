// The Windows host's rules for command lines, paths, terminal pipes and the signs of wine, on
// every host.
#include "host/windows_text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace host::windows_text {
namespace {

using ::testing::ElementsAreArray;
using std::string_view_literals::operator""sv;

std::vector<std::u16string> split(const std::u16string& line) {
  return split_command_line(std::u16string_view(line));
}

TEST(CommandLine, ArgumentsAreSplitAsTheCRuntimeSplitsThemForMain) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> arguments;  // after the program's path
  };
  const std::vector<Case> cases = {
      // The examples of Microsoft's page on the rules.
      {uR"(p "abc" d e)", {u"abc", u"d", u"e"}},
      {uR"(p a\\b d"e f"g h)", {uR"(a\\b)", u"de fg", u"h"}},
      {uR"(p a\\\"b c d)", {uR"(a\"b)", u"c", u"d"}},
      {uR"(p a\\\\"b c" d e)", {uR"(a\\b c)", u"d", u"e"}},
      {uR"(p a"b"" c d)", {uR"(ab" c d)"}},
      // Paths as they are typed: a final backslash stays, and so does one before a closing quote
      // only when doubled.
      {uR"(p D:\scratch\ c:)", {uR"(D:\scratch\)", u"c:"}},
      {uR"(p "C:\My Files\\" x)", {uR"(C:\My Files\)", u"x"}},
      {uR"(p "C:\My Files\" x)", {uR"(C:\My Files" x)"}},
      // Spaces and tabs part arguments; runs of them part once; nothing else does.
      {u"p \t a\tb  c \t", {u"a", u"b", u"c"}},
      {u"p a\nb\vc", {u"a\nb\vc"}},
      // An empty argument in quotes counts; a quote left open ends with the line.
      {uR"(p "" x)", {u"", u"x"}},
      {uR"(p "open end)", {u"open end"}},
      {uR"(p \\)", {uR"(\\)"}},
      {uR"(p \)", {uR"(\)"}},
      // Look-alikes of separators arrive as themselves.
      {u"p bf\uFF0Fa \u2215x", {u"bf\uFF0Fa", u"\u2215x"}},
      {u"p", {}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::u16string> got = split(c.line);
    ASSERT_FALSE(got.empty());
    EXPECT_THAT(std::vector(got.begin() + 1, got.end()), ElementsAreArray(c.arguments))
        << std::string(c.line.begin(), c.line.end());
  }
}

TEST(CommandLine, ProgramPathEndsAtTheFirstBlankOutsideQuotesAndKeepsItsBackslashes) {
  struct Case {
    std::u16string line;
    std::u16string program;
    std::vector<std::u16string> arguments;
  };
  const std::vector<Case> cases = {
      {uR"("C:\Program Files\m.exe" x)", uR"(C:\Program Files\m.exe)", {u"x"}},
      {uR"(C:\tools\m.exe\" x)", uR"(C:\tools\m.exe\ x)", {}},
      {uR"(C:\a"b c"\m.exe y)", uR"(C:\ab c\m.exe)", {u"y"}},
      {uR"(m.exe\\"x y)", uR"(m.exe\\x y)", {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::u16string> got = split(c.line);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], c.program);
    EXPECT_THAT(std::vector(got.begin() + 1, got.end()), ElementsAreArray(c.arguments));
  }
}

TEST(CommandLine, ArgumentsBecomeUtf8AndALoneSurrogateStaysOutOfValidUtf8) {
  const std::vector<std::string> arguments =
      arguments_in_utf8(std::u16string_view(u"m caf\u00E9 \U0001D11E.tmp a\xD800 \xDC00z \xDBFF"));
  EXPECT_THAT(arguments, ElementsAreArray({"m", "caf\xC3\xA9", "\xF0\x9D\x84\x9E.tmp",
                                           "a\xED\xA0\x80", "\xED\xB0\x80z", "\xED\xAF\xBF"}));
  for (const std::string& lone : {arguments[3], arguments[4], arguments[5]}) {
    std::u16string back;
    EXPECT_FALSE(utf16::append_utf16(lone, back)) << "not UTF-8, so no path can be made of it";
  }
  std::string out;
  EXPECT_TRUE(append_utf8_keeping_surrogates(std::u16string_view(u"\xD83D\xDE00"), out));
  EXPECT_EQ(out, "\xF0\x9F\x98\x80") << "a pair is one character";
  out.clear();
  EXPECT_FALSE(append_utf8_keeping_surrogates(std::u16string_view(u"\xDE00\xD83D"), out));
  EXPECT_EQ(out, "\xED\xB8\x80\xED\xA0\xBD") << "a pair the wrong way round is two lone halves";
}

TEST(WindowsPaths, OnlyADriveWithoutASeparatorAfterItIsRelativeToTheDrivesCurrentDirectory) {
  for (const std::u16string relative : {u"c:", u"C:dir", u"c:..\\x", u"z:a/b"}) {
    EXPECT_TRUE(is_drive_relative(std::u16string_view(relative)));
  }
  for (const std::u16string other : {u"c:/", u"c:\\", u"c:\\dir", u"dir", u"\\dir", u"/c:",
                                     u"\\\\server\\share", u"\\\\?\\c:", u"c", u""}) {
    EXPECT_FALSE(is_drive_relative(std::u16string_view(other)));
  }
}

TEST(WindowsPaths, AComponentEndingInADotOrABlankIsOpenedWithoutThem) {
  for (const std::u16string rewritten : {u"tree.", u"tree ", u"c:\\tree.\\sub", u"a/b. /c", u"...",
                                         u"c:tree.", u"\\\\server\\share\\x."}) {
    EXPECT_TRUE(is_rewritten_by_win32(std::u16string_view(rewritten)));
  }
  for (const std::u16string kept : {u"tree", u".", u"..", u"c:\\tree\\.", u"a/../b", u"c:/",
                                    u"\\\\?\\c:\\tree.", u"t.ree", u""}) {
    EXPECT_FALSE(is_rewritten_by_win32(std::u16string_view(kept)));
  }
}

TEST(WindowsPaths, LongFormNamesTheSameFullPathInTheSystemsOwnNameSpace) {
  struct Case {
    std::u16string full;
    std::u16string long_form;
  };
  const std::vector<Case> cases = {
      {uR"(C:\work\deep)", uR"(\\?\C:\work\deep)"},
      {uR"(\\server\share\dir)", uR"(\\?\UNC\server\share\dir)"},
      {uR"(\\?\C:\work)", uR"(\\?\C:\work)"},
      {uR"(\\.\C:\work)", uR"(\\.\C:\work)"},
  };
  for (const Case& c : cases) {
    std::u16string path = c.full;
    make_long_form(path);
    EXPECT_EQ(path, c.long_form);
  }
}

TEST(WindowsTerminals, PipesNamedAsMsysOrCygwinPseudoTerminalsAreTerminals) {
  for (const std::u16string pty :
       {u"\\msys-1888ae32e00d56aa-pty0-to-master", u"\\cygwin-e022582115c10879-pty3-from-master",
        u"\\msys-a-b-pty"}) {
    EXPECT_TRUE(is_pty_pipe_name(std::u16string_view(pty)));
  }
  for (const std::u16string other :
       {u"\\Win32.Pipes.00000332.00000001", u"\\msys-1888ae32e00d56aa-cygwait", u"msys-1-pty0",
        u"\\msys-pty0", u"\\cygwin", u"\\MSYS-1-pty0", u""}) {
    EXPECT_FALSE(is_pty_pipe_name(std::u16string_view(other)));
  }
}

// The start of an image: an MS-DOS header whose e_lfanew says the PE header is at `pe_header`,
// then `stub` after its 64 bytes.
std::string image_start(std::uint32_t pe_header, std::string_view stub) {
  std::string image(pe_header, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  std::memcpy(image.data() + 60, &pe_header, sizeof pe_header);
  image.replace(64, std::min(stub.size(), image.size() - 64), stub.substr(0, image.size() - 64));
  return image;
}

TEST(Wine, AnImageIsWineBuiltByTheSignatureInPlaceOfTheDosStub) {
  constexpr std::string_view kMicrosoftStub =
      "\x0E\x1F\xBA\x0E\x00\xB4\x09\xCD\x21\xB8\x01\x4C\xCD\x21"
      "This program cannot be run in DOS mode.\r\r\n$"sv;
  struct Case {
    std::string image;
    bool wine;
  };
  const std::vector<Case> cases = {
      {image_start(0x80, "Wine builtin DLL"), true},
      {image_start(0xE8, kMicrosoftStub), false},
      {image_start(0x80, "Wine placeholder DLL"), false},  // a file of a prefix, not a module
      {image_start(0x40, ""), false},                      // no room for a stub at all
      {image_start(0x80, "Wine builtin DLL").substr(0, 79), false},
      {"PE" + image_start(0x80, "Wine builtin DLL").substr(2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_wine_built_image(c.image), c.wine) << c.image.substr(64);
}

// A stray HKLM\Software\Wine key (a tool's leftover, a copied hive) on a Windows must not stop
// it from walking; wine that hides its exports still shows its key and its ntdll.
TEST(Wine, TheRegistryKeyCountsOnlyBesideAnNtdllBuiltByWine) {
  struct Case {
    WineSigns signs;
    bool wine;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{.registry_key = true}, false},
      {{.wine_built_ntdll = true}, false},
      {{.registry_key = true, .wine_built_ntdll = true}, true},
      {{.wine_get_version = true}, true},
      {{.wine_get_version = true, .registry_key = true, .wine_built_ntdll = true}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_wine(c.signs), c.wine)
        << c.signs.wine_get_version << c.signs.registry_key << c.signs.wine_built_ntdll;
  }
}

#ifdef _WIN32
// The ntdll that the process has loaded is wine's exactly where it exports wine_get_version.
TEST(Wine, TheLoadedNtdllShowsWhetherItIsWines) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  const auto* image = reinterpret_cast<const char*>(ntdll);
  std::uint32_t pe_header = 0;
  std::memcpy(&pe_header, image + 60, sizeof pe_header);
  EXPECT_EQ(is_wine_built_image(std::string_view(image, pe_header)),
            GetProcAddress(ntdll, "wine_get_version") != nullptr);
}
#endif

}  // namespace
}  // namespace host::windows_text
