// Windows error codes and NTSTATUS values in the numbering of the message table.
//
// What may go in this file: see errors_windows.hpp.
#include "host/errors_windows.hpp"

#include "host/errors.hpp"

namespace host::windows {

// Many Windows codes share one table code, so the translation cannot be undone: whoever needs the
// exact Windows code must test it before calling this. ERROR_SUCCESS has no case and gives 65536
// rather than 0, so a success must not be passed in.
int table_code(DWORD windows_error) {
  switch (windows_error) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_ACCESS:
    case ERROR_INVALID_DATA:
    case ERROR_INVALID_PARAMETER:
      return 22;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return 2;
    case ERROR_TOO_MANY_OPEN_FILES:
      return 24;
    // A lock on part of a file counts as refused access here, while a file that another program
    // holds open is reported as busy (16) further down.
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_CANNOT_MAKE:
    case ERROR_DRIVE_LOCKED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANT_ACCESS_FILE:
      return 13;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_TARGET_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE:
      return 9;
    case ERROR_ARENA_TRASHED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_INVALID_BLOCK:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_NO_SYSTEM_RESOURCES:
      return 12;
    case ERROR_BAD_ENVIRONMENT:
      return 7;
    case ERROR_BAD_FORMAT:
    case ERROR_EXE_MARKED_INVALID:
      return 8;
    case ERROR_NOT_SAME_DEVICE:
      return 18;
    case ERROR_WRITE_PROTECT:
      return 30;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
      return 19;
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
      return 5;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return 28;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return 17;
    // These limits on processes and threads may pass, hence the table's "temporarily unavailable"
    // rather than a lasting failure.
    case ERROR_NO_PROC_SLOTS:
    case ERROR_MAX_THRDS_REACHED:
      return 11;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return 32;
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED:
      return 37;
    case ERROR_WAIT_NO_CHILDREN:
    case ERROR_CHILD_NOT_COMPLETE:
      return 10;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_SEEK_ON_DEVICE:
      return 29;
    case ERROR_DIR_NOT_EMPTY:
      return 35;
    case ERROR_BUSY:
    case ERROR_PATH_BUSY:
    // Another program holds the file open without leave to delete it: not a refusal that any
    // change of attributes could mend.
    case ERROR_SHARING_VIOLATION:
      return 16;
    case ERROR_FILE_TOO_LARGE:
      return 27;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return 38;
    case ERROR_DIRECTORY:
      return 20;
    case ERROR_SEM_TIMEOUT:
      return 60;
    case ERROR_NOACCESS:
      return 14;
    case ERROR_OPERATION_ABORTED:
      return 4;
    case ERROR_POSSIBLE_DEADLOCK:
      return 26;
    case ERROR_TOO_MANY_LINKS:
      return 31;
    case ERROR_CANT_RESOLVE_FILENAME:
      return 62;
    default:
      // ERROR_INVALID_LEVEL (124), for one, has no case and becomes 65536 + 124 = 65660, although
      // refuses_class() knows it.
      return err::unknown_host_error(static_cast<int>(windows_error));
  }
}

int fail_with_last_error() {
  return fail(table_code(GetLastError()));
}

// Needs the raw Windows code: table_code() turns ERROR_INVALID_PARAMETER and ERROR_INVALID_DATA
// alike into 22, and only the first of them means a refused class.
bool refuses_class(DWORD windows_error) {
  return windows_error == ERROR_INVALID_PARAMETER || windows_error == ERROR_INVALID_FUNCTION ||
         windows_error == ERROR_INVALID_LEVEL || windows_error == ERROR_NOT_SUPPORTED;
}

int fail_with_status(NTSTATUS status) {
  // No Win32 code says "is a directory"; the table has one.
  constexpr auto kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
  // Has to come before the conversion, which turns this status into ERROR_ACCESS_DENIED; the
  // caller would then see 13 instead of 21.
  if (status == kFileIsADirectory) return fail(21);
  // Two steps: NTSTATUS to Win32 code, then to the table. A status with no Win32 counterpart
  // converts to ERROR_MR_MID_NOT_FOUND (317) and so ends as 65536 + 317 = 65853.
  return fail(table_code(RtlNtStatusToDosError(status)));
}

// Converts first, so that both forms of the question share one list of codes;
// STATUS_INVALID_PARAMETER, for example, arrives as ERROR_INVALID_PARAMETER and counts as a
// refusal.
bool status_refuses_class(NTSTATUS status) {
  return refuses_class(RtlNtStatusToDosError(status));
}

}  // namespace host::windows
