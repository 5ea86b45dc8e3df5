// The cleaning command: warning screen, confirmation dialogue, the walk, the exit status; and its
// preview, which names what the walk would delete.
#pragma once

#include "host/system.hpp"

namespace command {

// Runs the whole program and returns its exit status: 0 after a completed walk, 1 when the user
// declines or gives no answer, or when the walk fails.
int run(int argc, const char* const* argv, const host::System& host);

// The preview: the same start path, walk, cleaning step and error report, with no screen and no
// question, reading no input and changing nothing. Prints "Would delete:  " and the path for each
// file that a run would try to delete; the file of its own output gets the line that a run gives
// its report's. Returns what a run would return after "yes".
int preview(int argc, const char* const* argv, const host::System& host);

}  // namespace command
