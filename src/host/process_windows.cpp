// The process of the Windows host: its command line, wine, and the console's control events as
// its signals.
//
// What may go in this file: the command line as the system gives it, whether the program runs
// under wine, and the Process face over the control events of console_windows.hpp. No files, no
// streams.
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
#include <string_view>
#include <vector>

#include "host/console_windows.hpp"
#include "host/host_windows.hpp"
#include "host/windows_text.hpp"

// Declared by the driver kit's headers, not by the SDK's; exported by ntdll, which the host links.
extern "C" NTSYSAPI NTSTATUS NTAPI NtOpenKey(PHANDLE key, ACCESS_MASK access,
                                             POBJECT_ATTRIBUTES attributes);

namespace host::windows {
namespace {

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

class WindowsProcess final : public Process {
 public:
  explicit WindowsProcess(Build build) : build_(build) {}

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

  std::string_view walk_refusal() override {
    if (!running_under_wine()) return {};
    if (build_.walks_under_wine_for_tests && wine_allowed_by_environment()) return {};
    return kWineRefusal;
  }

  // A write to a pipe nobody reads fails with ERROR_NO_DATA on Windows; nothing ends the
  // process for it.
  void make_refused_writes_fail() override {}

  void catch_signals() override { catch_control_events(); }
  void write_out_at_signal(const std::function<void()>& write_out) override {
    windows::write_out_at_close(write_out);
  }
  int caught_signal() override { return caught_event(); }
  unsigned long signals_noted() override { return events_noted(); }
  [[noreturn]] void end_by_signal(int /*signal*/) override { ExitProcess(kControlCExit); }

 private:
  Build build_;
  std::vector<std::string> arguments_;
  std::vector<const char*> argument_pointers_;
};

}  // namespace

Process& process(Build build) {
  static WindowsProcess process(build);
  return process;
}

}  // namespace host::windows
