// The system calls that the file operations make, and nothing else.
//
// What may go in this file: the one narrow interface through which the file operations
// (files_windows.hpp) reach NT: opening relative to a directory handle with an access and a
// share mode, querying and setting information by class, querying a directory by class, closing;
// and the NT types, classes and status values that these calls take and that the mingw-w64
// headers leave out, declared as Microsoft documents them. Every call returns what the system
// returned, and decides nothing. Its real form (nt_calls_windows.cpp) is a thin layer over ntdll
// and kernel32; the tests put a model of NT file systems in its place.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host::nt {

// --- What the mingw-w64 headers leave out ------------------------------------------------------

// Information classes of NtQueryInformationFile and NtSetInformationFile (FILE_INFORMATION_CLASS,
// whose declaration in the headers stops short of the newer ones).
constexpr ULONG kFileBasicInformation = 4;
constexpr ULONG kFileStandardInformation = 5;
constexpr ULONG kFileInternalInformation = 6;
constexpr ULONG kFileDispositionInformation = 13;
constexpr ULONG kFileAttributeTagInformation = 35;
// The hard links of a file, each with the file id of its directory (FILE_LINKS_INFORMATION).
constexpr ULONG kFileHardLinkInformation = 46;
// The path of the open file from the root of its volume, or of its share, as the file system
// that opened it names it (FILE_NAME_INFORMATION).
constexpr ULONG kFileNormalizedNameInformation = 48;
// The 128-bit file id and the volume's 64-bit serial number (FILE_ID_INFORMATION; Windows 8).
constexpr ULONG kFileIdInformation = 59;
// The deletion with flags (FILE_DISPOSITION_INFORMATION_EX; Windows 10 1709 and later).
constexpr ULONG kFileDispositionInformationEx = 64;

// Classes of NtQueryDirectoryFile.
constexpr ULONG kFileDirectoryInformation = 1;
constexpr ULONG kFileFullDirectoryInformation = 2;
constexpr ULONG kFileIdBothDirectoryInformation = 37;
constexpr ULONG kFileIdExtdDirectoryInformation = 60;

// Classes of NtQueryVolumeInformationFile (FS_INFORMATION_CLASS).
constexpr auto kFileFsVolumeInformation = static_cast<FS_INFORMATION_CLASS>(1);
constexpr auto kFileFsAttributeInformation = static_cast<FS_INFORMATION_CLASS>(5);

// FILE_DISPOSITION_INFORMATION_EX's flags.
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;
struct FileDispositionInformationEx {
  ULONG Flags;
};

struct FileLinkEntryInformation {
  ULONG NextEntryOffset;
  LONGLONG ParentFileId;
  ULONG FileNameLength;  // in characters
  WCHAR FileName[1];
};
struct FileLinksInformation {
  ULONG BytesNeeded;
  ULONG EntriesReturned;
  FileLinkEntryInformation Entry;
};

struct FileId128 {
  unsigned char bytes[16];
};
struct FileIdInformation {
  ULONGLONG VolumeSerialNumber;
  FileId128 FileId;
};

// FILE_ID_EXTD_DIR_INFORMATION.
struct FileIdExtdDirInformation {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;  // in bytes
  ULONG EaSize;
  ULONG ReparsePointTag;
  FileId128 FileId;
  WCHAR FileName[1];
};

// Attributes of cloud files (FILE_ATTRIBUTE_PINNED, FILE_ATTRIBUTE_UNPINNED).
constexpr ULONG kAttributePinned = 0x00080000;
constexpr ULONG kAttributeUnpinned = 0x00100000;

// NTSTATUS values that the host tells apart (ntstatus.h does not go with windows.h).
constexpr auto kStatusSuccess = static_cast<NTSTATUS>(0x00000000L);
constexpr auto kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005L);
constexpr auto kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr auto kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008L);
constexpr auto kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr auto kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
constexpr auto kStatusInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010L);
constexpr auto kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
constexpr auto kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023L);
constexpr auto kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr auto kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
constexpr auto kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043L);
constexpr auto kStatusDeletePending = static_cast<NTSTATUS>(0xC0000056L);
constexpr auto kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
constexpr auto kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
constexpr auto kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr auto kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
constexpr auto kStatusCannotDelete = static_cast<NTSTATUS>(0xC0000121L);
constexpr auto kStatusInvalidLevel = static_cast<NTSTATUS>(0xC0000148L);

// --- The calls ---------------------------------------------------------------------------------

class Calls {
 public:
  virtual ~Calls() = default;

  // CreateFileW(OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS) of a Win32 path, following links:
  // the start path only. Returns the Windows error code, 0 on success.
  virtual DWORD open_path(const std::wstring& path, ACCESS_MASK access, ULONG share,
                          HANDLE& out) = 0;

  // NtCreateFile(FILE_OPEN) of `name` relative to the open directory `dir`, with exactly the
  // access, share mode and options given. With FILE_OPEN_BY_FILE_ID in `options`, `name` holds
  // the bytes of a file id and `dir` is any handle on its volume.
  virtual NTSTATUS open(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share,
                        ULONG options, HANDLE& out) = 0;

  // NtQueryInformationFile and NtSetInformationFile.
  virtual NTSTATUS query(HANDLE file, void* buffer, ULONG length, ULONG information_class) = 0;
  virtual NTSTATUS set(HANDLE file, const void* buffer, ULONG length, ULONG information_class) = 0;

  // NtQueryVolumeInformationFile.
  virtual NTSTATUS query_volume(HANDLE file, void* buffer, ULONG length,
                                FS_INFORMATION_CLASS information_class) = 0;

  // NtQueryDirectoryFile with as many records as fit; `returned` receives the bytes filled.
  virtual NTSTATUS query_directory(HANDLE dir, void* buffer, ULONG length, ULONG information_class,
                                   bool restart, std::size_t& returned) = 0;

  // NtClose.
  virtual NTSTATUS close(HANDLE handle) = 0;
};

// The calls as the system makes them.
Calls& system_calls();

}  // namespace host::nt
