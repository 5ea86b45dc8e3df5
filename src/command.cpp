#include "command.hpp"

namespace command {

int run(int /*argc*/, const char* const* /*argv*/, host::Host& /*host*/) {
  return 1;
}

}  // namespace command
