// A real file system that fails on demand: the FUSE file system of support/failing_fs.py
// (its docstring tells the tree it takes), mounted for a test on a directory the test made.
#pragma once

#include <sys/types.h>
#include <string>

namespace testing_fs {

// The file system with `tree` mounted on `mount_point` for the life of the object, and unmounted
// (lazily where it is still busy) when the object goes, also when a test fails. Where it cannot
// be mounted, mounted() is false and why_not() tells the reason. The server's own messages, the
// "opendir PATH" lines among them, go to the file `log`.
class FailingFs {
 public:
  FailingFs(const std::string& mount_point, const std::string& log, const std::string& tree);
  ~FailingFs();
  FailingFs(const FailingFs&) = delete;
  FailingFs& operator=(const FailingFs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // What the server has written to its log so far.
  std::string log() const;
  // Waits until the log holds `text`; false when it still does not after a generous while (only
  // so that a broken case fails instead of hanging).
  bool wait_for_log(const std::string& text) const;

 private:
  void mount(const std::string& tree);

  std::string mount_point_;
  std::string log_;
  std::string fusermount_;
  pid_t server_ = -1;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace testing_fs
