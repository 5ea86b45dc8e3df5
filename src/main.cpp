#include <cstddef>
#include <string>

#include "command.hpp"
#include "host/system.hpp"
#include "messages.hpp"

namespace {

// The stack the program runs on, whatever limit it was started with: the walk's stack does not
// grow with the depth of the tree, and it needs a few dozen KiB at most.
constexpr std::size_t kStack = 256 * 1024;

// Set for the copy of the program that the project's tests run (see host::Build).
#ifdef MORVANTE_WINE_TEST_BUILD
constexpr host::Build kBuild{.walks_under_wine_for_tests = true};
#else
constexpr host::Build kBuild{};
#endif

}  // namespace

int main(int argc, char** argv) {
  const host::System host = host::system_host(kBuild);
  const int status =
      host.threads.run_with_stack(kStack, [&] { return command::run(argc, argv, host); });
  if (status >= 0) return status;
  const std::string line =
      std::string("morvante: stack: ") + messages::message(host::error_code) + "\r\n";
  host.streams.write(host::kStderr, line.data(), line.size());
  return 1;
}
