// The faces of the host that the walk uses: the file system it walks, the threads that read
// listings ahead of it, and the signals that tell it to stop waiting.
#pragma once

#include "host/file_system.hpp"
#include "host/signals.hpp"
#include "host/threads.hpp"

namespace fstree {

struct WalkHost {
  host::FileSystem& files;
  host::Threads& threads;
  host::Signals& signals;
};

}  // namespace fstree
