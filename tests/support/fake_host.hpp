// Every face of the host, faked and put together over one record, for the tests of the whole
// command. A test of one part builds only the fakes of the faces that part uses.
#pragma once

#include "host/system.hpp"
#include "support/fake_file_system.hpp"
#include "support/fake_process.hpp"
#include "support/fake_record.hpp"
#include "support/fake_streams.hpp"

namespace fake {

struct Host {
  Record record;
  Signals signals;
  FileSystem files{record};
  Streams streams{record, signals};
  Threads threads;
  Process process{record, signals};

  host::System system() { return {files, streams, threads, process}; }
};

}  // namespace fake
