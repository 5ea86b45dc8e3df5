// The message table.
#pragma once

#include <string>

namespace messages {

// The number of entries of the message table; codes 0 to kCount - 1 have a text of their own.
inline constexpr int kCount = 67;

// The text for an error code (host::error_code): the table's entry, or "Unknown error N" for a
// code outside the table, with a host's own number shown as the host gave it.
std::string message(int code);

}  // namespace messages
