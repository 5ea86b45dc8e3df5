// The system calls that the file operations make, as the system makes them.
//
// What may go in this file: one call into ntdll or kernel32 for each call of nt::Calls, passing
// what it is given and returning what the system answered. Nothing else.
#include "host/nt_calls_windows.hpp"

// NtQueryDirectoryFile, which the mingw-w64 headers declare for drivers only.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                               ULONG length, ULONG information_class,
                                               BOOLEAN single_entry, PUNICODE_STRING file_name,
                                               BOOLEAN restart);

namespace host::nt {
namespace {

// The calls that take an information class, declared with the class as the number it is: the
// headers' FILE_INFORMATION_CLASS holds none of the newer classes. NtQueryDirectoryFile the
// mingw-w64 headers declare for drivers only.
using QueryInformation = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using SetInformation = QueryInformation;
using QueryDirectory = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK,
                                        PVOID, ULONG, ULONG, BOOLEAN, PUNICODE_STRING, BOOLEAN);

template <typename Function>
Function from_ntdll(const char* name) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

class SystemCalls final : public Calls {
 public:
  DWORD open_path(const std::wstring& path, ACCESS_MASK access, ULONG share, HANDLE& out) override {
    out = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (out != INVALID_HANDLE_VALUE) return 0;
    out = nullptr;
    return GetLastError();
  }

  NTSTATUS open(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG options,
                HANDLE& out) override {
    UNICODE_STRING object_name{};
    object_name.Buffer = const_cast<PWSTR>(name.data());
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = dir;
    attributes.ObjectName = &object_name;
    IO_STATUS_BLOCK io{};
    out = nullptr;
    return NtCreateFile(&out, access, &attributes, &io, nullptr, 0, share, FILE_OPEN, options,
                        nullptr, 0);
  }

  NTSTATUS query(HANDLE file, void* buffer, ULONG length, ULONG information_class) override {
    IO_STATUS_BLOCK io{};
    return query_information_(file, &io, buffer, length, information_class);
  }

  NTSTATUS set(HANDLE file, const void* buffer, ULONG length, ULONG information_class) override {
    IO_STATUS_BLOCK io{};
    return set_information_(file, &io, const_cast<void*>(buffer), length, information_class);
  }

  NTSTATUS query_volume(HANDLE file, void* buffer, ULONG length,
                        FS_INFORMATION_CLASS information_class) override {
    IO_STATUS_BLOCK io{};
    return NtQueryVolumeInformationFile(file, &io, buffer, length, information_class);
  }

  NTSTATUS query_directory(HANDLE dir, void* buffer, ULONG length, ULONG information_class,
                           bool restart, std::size_t& returned) override {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        query_directory_(dir, nullptr, nullptr, nullptr, &io, buffer, length, information_class,
                         FALSE, nullptr, restart ? TRUE : FALSE);
    returned = io.Information;
    return status;
  }

  NTSTATUS close(HANDLE handle) override { return NtClose(handle); }

 private:
  const QueryInformation query_information_ =
      from_ntdll<QueryInformation>("NtQueryInformationFile");
  const SetInformation set_information_ = from_ntdll<SetInformation>("NtSetInformationFile");
  const QueryDirectory query_directory_ = from_ntdll<QueryDirectory>("NtQueryDirectoryFile");
};

}  // namespace

Calls& system_calls() {
  static SystemCalls calls;
  return calls;
}

}  // namespace host::nt
