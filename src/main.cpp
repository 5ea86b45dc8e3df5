#include <cstddef>
#include <string>

#include "command.hpp"
#include "host/host.hpp"
#include "messages.hpp"

namespace {

// The stack the program runs on, whatever limit it was started with: the walk's stack does not
// grow with the depth of the tree, and it needs a few dozen KiB at most.
constexpr std::size_t kStack = 256 * 1024;

}  // namespace

int main(int argc, char** argv) {
  host::Host& host = host::system_host();
  const int status = host.run_with_stack(kStack, [&] { return command::run(argc, argv, host); });
  if (status >= 0) return status;
  const std::string line =
      std::string("morvante: stack: ") + messages::message(host::error_code) + "\r\n";
  host.write(host::kStderr, line.data(), line.size());
  return 1;
}
