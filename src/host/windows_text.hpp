// The Windows host's rules for the texts it gets from the system: the command line, drive-relative
// and long paths, the names of the pipes that stand for terminals, and the signs of wine. Plain
// C++, so that they are
// tested on every host; `Unit` is wchar_t on Windows and char16_t in the tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/utf16.hpp"

namespace host::windows_text {

// --- The command line --------------------------------------------------------------------------

// Splits a command line into its arguments as Microsoft's C runtime does for main() (documented
// as "Parsing C++ command-line arguments"), so that the program sees the arguments it always saw,
// only without the detour through a code page. Spaces and tabs part arguments outside quotes. The
// first argument, the program's path, ends at the first space or tab outside quotes and keeps
// every backslash; its quotes only group. In the others, 2N backslashes and a quote give N
// backslashes and open or close a quoted part, 2N+1 backslashes and a quote give N backslashes
// and a quote, backslashes before anything else stay as they are, and two quotes inside a quoted
// part give one quote and keep the part open. A quoted part that the line leaves open ends with
// it. Throws std::bad_alloc.
template <typename Unit>
std::vector<std::basic_string<Unit>> split_command_line(std::basic_string_view<Unit> line) {
  const auto blank = [](Unit c) { return c == Unit(' ') || c == Unit('\t'); };
  std::vector<std::basic_string<Unit>> arguments;
  std::size_t at = 0;
  std::basic_string<Unit> program;
  for (bool quoted = false; at < line.size() && (quoted || !blank(line[at])); ++at) {
    if (line[at] == Unit('"')) {
      quoted = !quoted;
    } else {
      program += line[at];
    }
  }
  arguments.push_back(std::move(program));

  for (;;) {
    while (at < line.size() && blank(line[at])) ++at;
    if (at == line.size()) break;
    std::basic_string<Unit> argument;
    bool quoted = false;
    while (at < line.size() && (quoted || !blank(line[at]))) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == Unit('\\')) {
        ++backslashes;
        ++at;
      }
      if (at == line.size() || line[at] != Unit('"')) {
        argument.append(backslashes, Unit('\\'));
        if (backslashes == 0) argument += line[at++];
        continue;
      }
      argument.append(backslashes / 2, Unit('\\'));
      if (backslashes % 2 == 1) {
        argument += Unit('"');
      } else if (quoted && at + 1 < line.size() && line[at + 1] == Unit('"')) {
        argument += Unit('"');
        ++at;
      } else {
        quoted = !quoted;
      }
      ++at;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

// Appends the UTF-8 form of an argument to `out`. A lone half of a surrogate pair, which no
// Unicode text holds, keeps its own code point in the three bytes UTF-8 would give it if it could
// (ED A0..BF xx, as WTF-8 has it): bytes that are not UTF-8, so that a path made of them names
// nothing and fails as invalid, where a U+FFFD in its place could name another file. Returns
// false where there was one. Throws std::bad_alloc.
template <typename Unit>
bool append_utf8_keeping_surrogates(std::basic_string_view<Unit> text, std::string& out) {
  bool whole = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t end = i + 1;
    const auto unit = static_cast<char32_t>(text[i]);
    const bool paired = utf16::detail::is_high_surrogate(unit) && end < text.size() &&
                        utf16::detail::is_low_surrogate(static_cast<char32_t>(text[end]));
    if (paired) {
      utf16::append_utf8(text.substr(i, 2), out);
      ++i;
      continue;
    }
    whole =
        whole && !utf16::detail::is_high_surrogate(unit) && !utf16::detail::is_low_surrogate(unit);
    utf16::detail::put_utf8(unit, out);
  }
  return whole;
}

// Converts the arguments of a command line into UTF-8 as above.
template <typename Unit>
std::vector<std::string> arguments_in_utf8(std::basic_string_view<Unit> line) {
  std::vector<std::string> arguments;
  for (const auto& argument : split_command_line(line)) {
    append_utf8_keeping_surrogates(std::basic_string_view<Unit>(argument),
                                   arguments.emplace_back());
  }
  return arguments;
}

// --- Paths ---------------------------------------------------------------------------------------

template <typename Unit>
constexpr bool is_separator(Unit c) {
  return c == Unit('/') || c == Unit('\\');
}

// Whether `path` is relative to the current directory of a drive ("c:", "c:dir", "c:..\x"): Win32
// resolves it against a hidden variable that only cmd.exe sets, and against the drive's root
// wherever that is unset.
template <typename Unit>
constexpr bool is_drive_relative(std::basic_string_view<Unit> path) {
  return path.size() >= 2 && path[1] == Unit(':') && !is_separator(path[0]) &&
         (path.size() == 2 || !is_separator(path[2]));
}

// Whether Win32 opens another path than `path` names, apart from "." and "..": it drops the dots
// and blanks that end a component ("tree." and "tree " open "tree"), but not in a path of the
// system's own name space ("\\?\"), which it takes as it stands.
template <typename Unit>
constexpr bool is_rewritten_by_win32(std::basic_string_view<Unit> path) {
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && path[2] == Unit('?') &&
      is_separator(path[3])) {
    return false;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !is_separator(path[i])) continue;
    const std::basic_string_view<Unit> part = path.substr(start, i - start);
    const bool dots = part.size() <= 2 && part.find_first_not_of(Unit('.')) == part.npos;
    if (!part.empty() && !dots && (part.back() == Unit('.') || part.back() == Unit(' '))) {
      return true;
    }
    start = i + 1;
  }
  return false;
}

// Turns a full path (as GetFullPathNameW gives it) into the form that the system opens whatever
// its length: "\\?\" before it, "\\?\UNC\" in place of the "\\" of a network path; a path that
// already names the system's own name space ("\\?\", "\\.\") stays as it is. Throws
// std::bad_alloc.
template <typename Unit>
void make_long_form(std::basic_string<Unit>& path) {
  const auto begins = [&path](std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (path[i] != Unit(prefix[i])) return false;
    }
    return true;
  };
  if (begins("\\\\?\\") || begins("\\\\.\\")) return;
  // A network path keeps the second of its leading backslashes, after "UNC".
  const bool network = begins("\\\\");
  const std::string_view prefix = network ? "\\\\?\\UNC" : "\\\\?\\";
  path.insert(0, prefix.size() - (network ? 1 : 0), Unit('\\'));
  for (std::size_t i = 0; i < prefix.size(); ++i) path[i] = Unit(prefix[i]);
}

// --- Terminals -----------------------------------------------------------------------------------

// Whether a pipe of this name (as FileNameInfo gives it, from its first backslash on) is the
// pseudo terminal of an MSYS or Cygwin terminal (Git Bash, mintty): "\msys-*-pty*" or
// "\cygwin-*-pty*", as in "\msys-1888ae32e00d56aa-pty0-to-master". Such a terminal gives its
// programs pipes, not a console, but a person reads and types there.
template <typename Unit>
constexpr bool is_pty_pipe_name(std::basic_string_view<Unit> name) {
  const auto found_at = [name](std::string_view text, std::size_t from) {
    for (std::size_t at = from; at + text.size() <= name.size(); ++at) {
      std::size_t i = 0;
      while (i < text.size() && name[at + i] == Unit(text[i])) ++i;
      if (i == text.size()) return at;
    }
    return std::string_view::npos;
  };
  for (const std::string_view prefix :
       {std::string_view("\\msys-"), std::string_view("\\cygwin-")}) {
    if (found_at(prefix, 0) == 0) return found_at("-pty", prefix.size()) != std::string_view::npos;
  }
  return false;
}

// --- Wine ----------------------------------------------------------------------------------------

// Whether a module's image, from its start up to its PE header (the MS-DOS header's e_lfanew,
// at offset 60, tells where that begins), is one that wine built: wine's tool for its own DLLs
// writes "Wine builtin DLL" right after the 64 bytes of the MS-DOS header, where a Microsoft
// linker puts the MS-DOS stub program ("This program cannot be run in DOS mode").
constexpr bool is_wine_built_image(std::string_view image) {
  constexpr std::size_t kDosHeaderSize = 64;
  constexpr std::string_view kSignature = "Wine builtin DLL";
  return image.size() >= kDosHeaderSize + kSignature.size() && image.substr(0, 2) == "MZ" &&
         image.substr(kDosHeaderSize, kSignature.size()) == kSignature;
}

// What the process shows of wine.
struct WineSigns {
  bool wine_get_version = false;  // ntdll exports it, which no ntdll of Microsoft's does
  bool registry_key = false;      // HKLM\Software\Wine, which every wine prefix has
  bool wine_built_ntdll = false;  // the ntdll loaded in the process is wine's (is_wine_built_image)
};

// Wine hides its exports where it is set up to; then its registry key tells it, but only beside
// a second sign that no Windows shows: a key alone may have been left on a Windows by any tool,
// and such a Windows would never walk.
constexpr bool is_wine(WineSigns signs) {
  return signs.wine_get_version || (signs.registry_key && signs.wine_built_ntdll);
}

}  // namespace host::windows_text
