// Real temporary trees for the tests that need a disk, and a way to run code as an ordinary user.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_disk {

// A fresh directory below the system's temporary directory, removed with all it holds (whatever
// its modes) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` below this directory.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Modes are POSIX permission bits; on Windows only the owner's write bit counts, as the inverse
// of the read-only attribute.
void make_dir(const std::string& path, unsigned mode = 0755);
void make_file(const std::string& path, const std::string& content = "", unsigned mode = 0644);
void make_symlink(const std::string& target, const std::string& path);
void set_mode(const std::string& path, unsigned mode);
// Marks `path` hidden (and, on Windows, a system file too). On POSIX a name is hidden by its
// leading dot, and this does nothing.
void hide(const std::string& path);
bool exists(const std::string& path);       // without following a final link
unsigned mode_of(const std::string& path);  // permission bits, without following a final link
std::string read_file(const std::string& path);

// Every path below `root`, relative to it, sorted, with its permission bits (on Windows its
// attributes) and, for a file, its content: a picture of a tree to compare before and after.
std::vector<std::string> snapshot(const std::string& root);

// Whether the tests run under wine, which follows the Unix side's symbolic links even where it
// is told not to: tests of links are then left to the fake host.
bool under_wine();

bool running_as_root();  // always false on Windows

#ifndef _WIN32
// The uid and gid of the ordinary user the tests borrow when they run as root.
inline constexpr unsigned kNobody = 65534;
// Gives `path` and everything below it to that user.
void give_to_nobody(const std::string& path);
// Copies the program under test into `directory`, where that user may run it (the build tree
// may be closed to others), and returns the copy's path.
std::string program_for_nobody(const std::string& directory);
// Runs `body` in a child process as that user and returns its exit status (or 128 + signal).
// Requires root.
int run_as_nobody(const std::function<int()>& body);
#endif

}  // namespace testing_disk
