// The Windows host: the process, and the host put together.
//
// What may go in this file: the command line, the start path as the system is to open it, wine,
// the identity of the files behind the standard streams, and the Host that hands each operation
// to the part of the host that does it: the file operations (nt_files_windows.hpp, which reach
// the system only through nt_calls_windows.hpp), the standard streams and console events
// (console_windows.hpp). No policy: what to do with a failure, what to walk and what to delete is
// decided above this layer.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "host/console_windows.hpp"
#include "host/errors_windows.hpp"
#include "host/host.hpp"
#include "host/nt_files_windows.hpp"
#include "host/utf16.hpp"
#include "host/windows_text.hpp"

// Declared by the driver kit's headers, not by the SDK's; exported by ntdll, which the host links.
extern "C" NTSYSAPI NTSTATUS NTAPI NtOpenKey(PHANDLE key, ACCESS_MASK access,
                                             POBJECT_ATTRIBUTES attributes);

namespace host {
namespace {

using windows::fail_with_last_error;

// --- Paths -------------------------------------------------------------------------------------

// The full path that Win32 makes of `path`: relative to the current directory, or to a drive's,
// with "." and ".." resolved. Throws std::bad_alloc.
int full_path_of(const std::wstring& path, std::wstring& out) {
  for (DWORD size = MAX_PATH + 1;;) {
    out.resize(size);
    const DWORD length = GetFullPathNameW(path.c_str(), size, out.data(), nullptr);
    if (length == 0) return fail_with_last_error();
    if (length < size) {
      out.resize(length);
      return 0;
    }
    size = length;  // what it needs, with the terminator
  }
}

// The start path as the system is to open it. Bytes that are not UTF-8 (a lone surrogate of the
// command line) name nothing: "Invalid argument", as Win32 says of a name it cannot hold. A path
// whose full form is too long for MAX_PATH is opened through "\\?\" and that full form, which
// holds what the file system allows; a shorter one goes as it is, as the user typed it.
int start_path_of(const char* path, std::wstring& out) {
  try {
    out.clear();
    if (!utf16::append_utf16(std::string_view(path), out)) return fail(err::kInvalid);
    std::wstring full;
    // Where no full path can be made, the opening tells why.
    if (out.empty() || full_path_of(out, full) != 0) return 0;
    if (full.size() >= MAX_PATH) {
      windows_text::make_long_form(full);
      out.swap(full);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return fail(err::kNoMemory);
  }
}

// --- Wine --------------------------------------------------------------------------------------

bool has_wine_registry_key() {
  UNICODE_STRING name{};
  RtlInitUnicodeString(&name, L"\\Registry\\Machine\\Software\\Wine");
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.ObjectName = &name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  HANDLE key = nullptr;
  if (!NT_SUCCESS(NtOpenKey(&key, KEY_QUERY_VALUE, &attributes))) return false;
  CloseHandle(key);
  return true;
}

// The module's headers are mapped with it, and its first page holds the MS-DOS header and what
// follows it up to the PE header.
bool is_wine_built(HMODULE module) {
  const auto* image = reinterpret_cast<const char*>(module);
  std::uint32_t pe_header = 0;
  std::memcpy(&pe_header, image + offsetof(IMAGE_DOS_HEADER, e_lfanew), sizeof pe_header);
  constexpr std::uint32_t kFirstPage = 4096;
  return windows_text::is_wine_built_image(
      std::string_view(image, std::min(pe_header, kFirstPage)));
}

// Wine's ntdll exports wine_get_version, unless a wine set up to hide its exports runs us; then
// its registry key and its ntdll tell it (see windows_text::is_wine).
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  return windows_text::is_wine({
      .wine_get_version = GetProcAddress(ntdll, "wine_get_version") != nullptr,
      .registry_key = has_wine_registry_key(),
      .wine_built_ntdll = is_wine_built(ntdll),
  });
}

bool wine_allowed_by_environment() {
  wchar_t value[4];
  const DWORD length = GetEnvironmentVariableW(L"MORVANTE_UNDER_WINE", value, 4);
  return length == 1 && value[0] == L'1';
}

constexpr std::string_view kWineRefusal =
    "morvante: not running under wine: wine follows the symbolic links of the system it runs on "
    "even where it is told not to, so the walk could leave the tree. Use the build of morvante "
    "for the system wine runs on.";

// --- The host ----------------------------------------------------------------------------------

// The status of the file that `handle` refers to, asked of its final path opened again as
// status() opens a path: for a handle whose file system tells neither the file's id nor its
// volume.
int status_by_final_path(nt::Files& files, HANDLE handle, Status& out) {
  std::wstring path;
  try {
    path.resize(MAX_PATH);
    for (;;) {
      const DWORD length =
          GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
      if (length == 0) return fail_with_last_error();
      const bool fits = length < path.size();
      path.resize(length);  // when it did not fit, the room that it needs, terminator included
      if (fits) break;
    }
  } catch (const std::bad_alloc&) {
    return fail(err::kNoMemory);
  }
  return files.status(path, out);
}

class WindowsHost final : public Host {
 public:
  explicit WindowsHost(Build build) : build_(build) {}

  int arguments(int& argc, const char* const*& argv) override {
    try {
      arguments_ = windows_text::arguments_in_utf8(std::wstring_view(GetCommandLineW()));
      argument_pointers_.clear();
      for (const std::string& argument : arguments_) argument_pointers_.push_back(argument.c_str());
      argument_pointers_.push_back(nullptr);
    } catch (const std::bad_alloc&) {
      return fail(err::kNoMemory);
    }
    argc = static_cast<int>(arguments_.size());
    argv = argument_pointers_.data();
    return 0;
  }

  int implied_full_path(const char* path, std::string& out) override {
    try {
      out.clear();
      std::wstring typed;
      // A path that is not UTF-8 names nothing; the walk says so.
      if (!utf16::append_utf16(std::string_view(path), typed) ||
          !windows_text::is_drive_relative(std::wstring_view(typed))) {
        return 0;
      }
      std::wstring full;
      if (full_path_of(typed, full) != 0) return -1;
      utf16::append_utf8(std::wstring_view(full), out);
      return 0;
    } catch (const std::bad_alloc&) {
      return fail(err::kNoMemory);
    }
  }

  int open_directory(const char* path) override {
    std::wstring name;
    if (start_path_of(path, name) != 0) return -1;
    return files_.open_directory(name);
  }
  int open_directory_at(int dir, EntryName entry) override {
    return files_.open_directory_at(dir, entry);
  }
  int read_directory(int dir, EntrySink& sink) override { return files_.read_directory(dir, sink); }
  int filesystem_name(int dir, char* buffer, std::size_t size) override {
    return files_.filesystem_name(dir, buffer, size);
  }
  int close(int fd) override { return files_.close(fd); }

  PathRules path_rules() const override { return kWindowsPaths; }

  std::string_view walk_refusal() override {
    if (!running_under_wine()) return {};
    if (build_.walks_under_wine_for_tests && wine_allowed_by_environment()) return {};
    return kWineRefusal;
  }

  int status(const char* path, Status& out) override {
    std::wstring name;
    if (start_path_of(path, name) != 0) return -1;
    return files_.status(name, out);
  }
  int status_of(int fd, Status& out) override {
    if (fd < kStdin || fd > kStderr) return files_.status_of_directory(fd, out);
    const HANDLE handle = windows::standard_handle(fd);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return fail(err::kBadDescriptor);
    return files_.status_of_handle(handle, out);
  }
  int status_at(int dir, EntryName entry, Status& out) override {
    return files_.status_at(dir, entry, out);
  }
  int make_writable_at(int dir, EntryName entry, std::uint32_t& previous) override {
    return files_.make_writable_at(dir, entry, previous);
  }
  int restore_attributes_at(int dir, EntryName entry, std::uint32_t previous) override {
    return files_.restore_attributes_at(dir, entry, previous);
  }
  int remove_at(int dir, EntryName entry) override { return files_.remove_at(dir, entry); }

  // An opening passes through the file system's filters (a virus scanner's above all), which a
  // close hardly does, and a listing asks for the attributes and reads in a second call that
  // the directory has ended: a hot listing of a small directory takes about 7 closes under wine,
  // and many more where a scanner looks at every opening. A cold disk or a network share makes
  // a listing wait milliseconds.
  ListingPace listing_pace() const override {
    return {.floor = std::chrono::microseconds(500),
            .closes = 32,
            .per_entry = std::chrono::microseconds(1)};
  }

  bool deletes_read_only_files() const override { return true; }

  void upper_case(unsigned char* bytes, std::size_t count) override {
    // The program's text is UTF-8 whatever the active code page (a system that ignores the
    // manifest keeps a legacy one): byte by byte only a-z have a case of their own there, and no
    // byte of a multi-byte character may change.
    for (std::size_t i = 0; i < count; ++i) {
      if (bytes[i] >= 'a' && bytes[i] <= 'z') bytes[i] = static_cast<unsigned char>(bytes[i] - 32);
    }
  }

  long read(int fd, char* buffer, std::size_t size) override {
    return streams_.read(fd, buffer, size);
  }
  long write(int fd, const char* data, std::size_t size) override {
    return streams_.write(fd, data, size);
  }
  int wait_writable(int fd, unsigned long noted) override {
    return streams_.wait_writable(fd, noted);
  }
  // A person reads there: a console, or the pipe of an MSYS or Cygwin terminal.
  bool is_terminal(int fd) override { return streams_.is_terminal(fd); }
  InputInfo input_info(int fd) override { return streams_.input_info(fd); }

  // The program's text is UTF-8, which a console gets as characters (WriteConsoleW) whatever
  // its bytes; an MSYS or Cygwin terminal gets the same bytes as a file does.
  TerminalText terminal_text() override { return TerminalText::characters; }

  // Ctrl-C throws nothing away that was written to a console or a terminal's pipe.
  void keep_terminal_output() override {}
  void restore_terminals() override {}

  // No limit is known here: a full disk is found by the write that it refuses.
  StreamRoom stream_room(int /*fd*/) override { return {}; }

  int stream_target(int fd, StreamTarget& out) override {
    out = StreamTarget{};
    if (fd < kStdin || fd > kStderr) return fail(err::kBadDescriptor);
    const HANDLE handle = windows::standard_handle(fd);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
      // A handle that is no longer valid writes nowhere.
      return GetLastError() == ERROR_INVALID_HANDLE ? 0 : fail_with_last_error();
    }
    // A console, NUL or another device, a pipe: no file to keep.
    if (type != FILE_TYPE_DISK) return 0;
    // The handle may be for writing only (cmd's ">", most runtimes' "create"), which may not read
    // attributes: its identity is learnt by calls that need no access right, as status_at's
    // would be for the same file.
    if (files_.stream_identity(handle, out) == 0) return 0;
    // Ids 0 and all ones are no identity: a file that has none cannot be told from the others.
    Status status;
    const int asked = status_by_final_path(files_, handle, status);
    if (asked == 0 && status.ino != 0) {
      out = StreamTarget{StreamTarget::Kind::file, status.dev, status.ino};
      return 0;
    }
    const std::uint64_t id = files_.file_id_of(handle);
    if (id == 0) return asked == 0 ? fail(err::kIo) : -1;
    out = StreamTarget{StreamTarget::Kind::file_on_unknown_volume, 0, id};
    return 0;
  }

  // A write to a pipe nobody reads fails with ERROR_NO_DATA on Windows; nothing ends the
  // process for it.
  void make_refused_writes_fail() override {}

  void catch_signals() override { windows::catch_control_events(); }
  void write_out_at_close(const std::function<void()>& write_out) override {
    windows::write_out_at_close(write_out);
  }
  int caught_signal() override { return windows::caught_event(); }
  unsigned long signals_noted() override { return windows::events_noted(); }
  [[noreturn]] void end_by_signal(int /*signal*/) override { ExitProcess(windows::kControlCExit); }

 private:
  Build build_;
  nt::Files files_{nt::system_calls()};
  windows::StandardStreams streams_;
  std::vector<std::string> arguments_;
  std::vector<const char*> argument_pointers_;
};

}  // namespace

Host& system_host(Build build) {
  static WindowsHost host(build);
  return host;
}

}  // namespace host
