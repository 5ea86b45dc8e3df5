// The parts of the POSIX host, one face each, from the files of their concerns, for
// host_posix.cpp to put together.
//
// What may go in this file: one declaration for each face of host/system.hpp.
#pragma once

#include "host/file_system.hpp"
#include "host/process.hpp"
#include "host/streams.hpp"
#include "host/threads.hpp"

namespace host::posix {

FileSystem& file_system();  // files_posix.cpp
Streams& streams();         // console_posix.cpp
Threads& threads();         // threads_posix.cpp
Process& process();         // process_posix.cpp

}  // namespace host::posix
