// What the process support does alike on every host.
#include "support/process.hpp"

namespace testing_process {

const char* program() {
  return MORVANTE_BINARY;
}

std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace testing_process
