#include "command.hpp"

namespace {

// Set for the copy of the program that the project's tests run (see host::Build).
#ifdef MORVANTE_WINE_TEST_BUILD
constexpr host::Build kBuild{.walks_under_wine_for_tests = true};
#else
constexpr host::Build kBuild{};
#endif

}  // namespace

int main(int argc, char** argv) {
  return command::run(argc, argv, host::system_host(kBuild));
}
