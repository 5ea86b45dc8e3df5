// The parts of the Windows host, one face each, from the files of their concerns, for
// host_windows.cpp to put together.
//
// What may go in this file: one declaration for each face of host/system.hpp.
#pragma once

#include "host/files_windows.hpp"
#include "host/process.hpp"
#include "host/streams.hpp"
#include "host/system.hpp"
#include "host/threads.hpp"

namespace host::windows {

WindowsFileSystem& file_system();  // files_windows.cpp
Streams& streams();                // console_windows.cpp
Threads& threads();                // threads_windows.cpp
Process& process(Build build);     // process_windows.cpp, built as `build` says at the first call

}  // namespace host::windows
