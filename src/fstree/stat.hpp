// The walk's status query of a path.
#pragma once

#include "host/file_system.hpp"

namespace fstree {

// Fills `out` with the status of `path`, following links. A path that ends in a separator is
// asked without it where the host's path rules say so, and must then name a directory: "dir/" is
// a directory, "file/" is kNotDirectory. Returns 0, or -1 with host::error_code set.
int stat(host::FileSystem& host, const char* path, host::Status& out);

}  // namespace fstree
