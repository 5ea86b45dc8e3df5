// The message table and the error report of a failed walk.
#pragma once

#include <string>
#include <string_view>

namespace messages {

// The number of entries of the message table; codes 0 to kCount - 1 have a text of their own.
inline constexpr int kCount = 67;

// The text for an error code (host::error_code): the table's entry, or "Unknown error N" for a
// code outside the table, with a host's own number shown as the host gave it.
std::string message(int code);

// The report of a failed walk, without its line end: the start path, ": " and the message, or the
// message alone when the start path is empty.
std::string error_report(std::string_view start_path, int code);

}  // namespace messages
