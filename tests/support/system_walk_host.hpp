// The faces of the host that the program runs on that the walk uses, for tests that walk real
// trees with the walk alone.
#pragma once

#include "fstree/walk_host.hpp"
#include "host/system.hpp"

namespace testing_walk {

inline fstree::WalkHost system_walk_host() {
  const host::System system = host::system_host();
  return {system.files, system.threads, system.process};
}

}  // namespace testing_walk
