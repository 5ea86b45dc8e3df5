// The error convention of the whole program, written once.
//
//   - An operation that can fail returns an int (or a long count): 0 or a count on success, -1 on
//     failure. Nothing is thrown; memory exhaustion is caught where memory is taken.
//   - On failure the reason is left in host::error_code, already translated into the numbering of
//     the program's message table (the err:: codes below). The host's own numbers never leave the
//     host layer, except as an err::unknown_host_error() for numbers the table has no entry for.
//   - After a success host::error_code means nothing.
//
// Each host translates its own numbers in one file of its own (errors_posix.cpp,
// errors_windows.cpp).
#pragma once

namespace host {

// The error code of the convention above: one for each thread, so that the threads that read
// listings ahead of the walk (fstree/readahead.hpp) keep their own.
inline thread_local int error_code = 0;

inline int fail(int code) {
  error_code = code;
  return -1;
}

// Codes of the message table that the program itself sets or tests for.
namespace err {
inline constexpr int kNotPermitted = 1;
inline constexpr int kNoEntry = 2;
inline constexpr int kInterrupted = 4;
inline constexpr int kIo = 5;
inline constexpr int kBadDescriptor = 9;
inline constexpr int kWouldBlock = 11;  // "Resource temporarily unavailable"
inline constexpr int kNoMemory = 12;
inline constexpr int kAccess = 13;
inline constexpr int kBusy = 16;  // "Resource busy"
inline constexpr int kNotDirectory = 20;
inline constexpr int kInvalid = 22;
inline constexpr int kTooManyOpenFilesInSystem = 23;
inline constexpr int kTooManyOpenFiles = 24;
inline constexpr int kFileTooLarge = 27;
inline constexpr int kDiskFull = 28;
inline constexpr int kReadOnlyFileSystem = 30;
inline constexpr int kBrokenPipe = 32;
inline constexpr int kNameTooLong = 38;

// A host error number with no entry in the table is kept, offset so that it can never be taken
// for a table code; the message for it is "Unknown error N" with the host's own N.
inline constexpr int kHostErrorBase = 1 << 16;
constexpr int unknown_host_error(int host_number) {
  return kHostErrorBase + host_number;
}
}  // namespace err

}  // namespace host
