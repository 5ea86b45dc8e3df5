// Windows error codes and NTSTATUS values in the numbering of the message table.
//
// What may go in this file: the translation of the system's answers into the program's error
// codes, and the tests of what an answer means (a refused information class). No call that
// changes anything, and no decision about what to do with a failure.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

namespace host::windows {

// The message table's code for a Windows error code.
int table_code(DWORD windows_error);

// -1, with the code of the calling thread's last Windows error.
int fail_with_last_error();

// -1, with the code of an NTSTATUS.
int fail_with_status(NTSTATUS status);

// Whether a system or file system refused an information class, or a flag of one, as unknown to
// it (the classes of listings and of deletion that older ones lack).
bool refuses_class(DWORD windows_error);
bool status_refuses_class(NTSTATUS status);

}  // namespace host::windows
