// The Windows host, put together.
//
// What may go in this file: the host that system_host() gives, made of one part for each face,
// each part from the file of its concern: the file system (files_windows.cpp,
// directories_windows.cpp, which reach the system only through nt_calls_windows.hpp), the
// standard streams and the console's events (console_windows.cpp), threads (threads_windows.cpp),
// the process (process_windows.cpp), with the error translation that they share
// (errors_windows.cpp).
#include "host/host_windows.hpp"

namespace host {

System system_host(Build build) {
  return {windows::file_system(), windows::streams(), windows::threads(), windows::process(build)};
}

}  // namespace host
