/*
 * Makes one status query per call, on a shortened copy of the path where the host drops a final
 * separator.
 */
#include "fstree/stat.hpp"

#include <cstring>
#include <string>

namespace fstree {

int stat(host::FileSystem& host, const char* path, host::Status& out) {
  const std::size_t length = std::strlen(path);
  if (!host.path_rules().drops_final_separator({path, length})) return host.status(path, out);
  const std::string without(path, length - 1);
  if (host.status(without.c_str(), out) != 0) return -1;
  // "file/" was asked as "file" and found, so only this test refuses it.
  if (!host::mode::is_directory(out.mode)) return host::fail(host::err::kNotDirectory);
  return 0;
}

}  // namespace fstree
