// The cleaning command: warning screen, confirmation dialogue, the walk, the exit status.
#pragma once

#include "host/system.hpp"

namespace command {

// Runs the whole program and returns its exit status: 0 after a completed walk, 1 when the user
// declines or gives no answer, or when the walk fails.
int run(int argc, const char* const* argv, const host::System& host);

}  // namespace command
