/*
 * Turns an error number into the text shown to the user. A number inside the table selects its
 * entry by position; anything else becomes an "Unknown error" text with a number in it, so every
 * code yields a string and there is no failure result to check.
 */
#include "messages.hpp"

#include <array>

#include "host/errors.hpp"

namespace messages {
namespace {

// The position is the error code: 0 gives "Error 0", 2 gives "No such file or directory". An entry
// inserted or removed in the middle shifts the meaning of every later code. More than kCount
// entries do not compile, but fewer do, and leave null pointers at the end that message() cannot
// turn into a string.
constexpr std::array<const char*, kCount> kTable = {
    "Error 0",
    "Operation not permitted",
    "No such file or directory",
    "No such process",
    "Interrupted system call",
    "I/O error",
    "No such device or address",
    "Arguments or environment too big",
    "Invalid executable file format",
    "Bad file number",
    "No children",
    "Resource temporarily unavailable",
    "Not enough memory",
    "Permission denied",
    "Bad address",
    "No locks available",
    "Resource busy",
    "File exists",
    "Cross-device link",
    "No such device",
    "Not a directory",
    "Is a directory",
    "Invalid argument",
    "Too many open files in system",
    "Too many open files",
    "Inappropriate ioctl",
    "Resource deadlock avoided",
    "File too large",
    "Disk full",
    "Invalid seek",
    "Read-only file system",
    "Too many links",
    "Broken pipe",
    "Domain error",
    "Result too large",
    "Directory not empty",
    "Operation now in progress",
    "Function not implemented",
    "File name too long",
    "Destination address required",
    "Message too long",
    "Protocol wrong type for socket",
    "Option not supported by protocol",
    "Protocol not supported",
    "Socket type not supported",
    "Operation not supported on socket",
    "Protocol family not supported",
    "Address family not supported by protocol family",
    "Address already in use",
    "Can't assigned requested address",
    "Network is down",
    "Network is unreachable",
    "Network dropped connection on reset",
    "Software caused connection abort",
    "Connection reset by peer",
    "No buffer space available",
    "Socket is already connected",
    "Socket is not connected",
    "Can't send after socket shutdown",
    "Too many references: can't splice",
    "Connection timed out",
    "Connection refused",
    "Too many levels of symbolic links",
    "Socket operation on non-socket",
    "Host is down",
    "No route to host",
    "Operation already in progress",
};

}  // namespace

std::string message(int code) {
  // Both bounds are tested before the cast, since a negative code would become a huge index.
  if (code >= 0 && code < kCount) return kTable[static_cast<std::size_t>(code)];
  // Codes from kHostErrorBase up are shown as their distance from it, so kHostErrorBase + 5 reads
  // "Unknown error 5"; those below it keep their own value, sign included.
  const int shown = code >= host::err::kHostErrorBase ? code - host::err::kHostErrorBase : code;
  return "Unknown error " + std::to_string(shown);
}

}  // namespace messages
