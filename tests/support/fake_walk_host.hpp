// The fakes of the faces that the walk uses (fstree::WalkHost), put together over one record.
#pragma once

#include "fstree/walk_host.hpp"
#include "support/fake_file_system.hpp"
#include "support/fake_process.hpp"
#include "support/fake_record.hpp"

namespace fake {

struct WalkHost {
  Record record;
  Signals signals;
  FileSystem files{record};
  Threads threads;

  fstree::WalkHost faces() { return {files, threads, signals}; }
};

}  // namespace fake
