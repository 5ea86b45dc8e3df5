// The host that the program runs on: one of each face, put together for main() and the command.
//
// Used by: main(), which asks for it, and the command, which hands each part of the program the
// faces it uses. Put together by host_posix.cpp and host_windows.cpp; the tests put their fakes
// together in tests/support/.
#pragma once

#include "host/file_system.hpp"
#include "host/process.hpp"
#include "host/streams.hpp"
#include "host/threads.hpp"

namespace host {

struct System {
  FileSystem& files;
  Streams& streams;
  Threads& threads;
  Process& process;
};

// How the program was built, where the host decides by it.
struct Build {
  // A build for the project's own tests (the CMake option MORVANTE_WINE_TEST_BUILD): under wine,
  // which the Windows host otherwise refuses (see Process::walk_refusal), it walks where the
  // environment holds MORVANTE_UNDER_WINE=1, for the tests' trees, which hold no links of the
  // Unix side. The program that is shipped is never built so.
  bool walks_under_wine_for_tests = false;
};

// The host that the program runs on, built as `build` says at the first call.
System system_host(Build build = {});

}  // namespace host
