// The POSIX host's error numbers in the numbering of the message table.
//
// What may go in this file and in errors_posix.cpp: the translation of errno values into the
// program's error codes (host/errors.hpp). No call into the system, and no decision about what to
// do with a failure.
#pragma once

namespace host::posix {

// The message table's code for an errno value.
int table_code(int host_number);

// -1, with the code of the calling thread's errno.
int fail_with_errno();

}  // namespace host::posix
