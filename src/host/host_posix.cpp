// The POSIX host (Linux first), put together.
//
// What may go in this file: the host that system_host() gives, made of one part for each face,
// each part from the file of its concern: the file system (files_posix.cpp),
// the standard streams (console_posix.cpp), threads (threads_posix.cpp), the process
// (process_posix.cpp), with the error translation that they share (errors_posix.cpp).
#include "host/host_posix.hpp"

#include "host/system.hpp"

namespace host {

System system_host(Build /*build*/) {
  return {posix::file_system(), posix::streams(), posix::threads(), posix::process()};
}

}  // namespace host
