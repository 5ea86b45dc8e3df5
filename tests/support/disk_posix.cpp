// The POSIX form of the disk support.
#include "support/disk.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_disk {
namespace fs = std::filesystem;

namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Gives the owner every right on every directory, so that the tree can be removed.
void open_up(const fs::path& root) {
  std::error_code ec;
  // symlink_status looks at a link itself, so a link to a directory stops here; chmod would follow
  // it and change something outside the tree.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  ::chmod(root.c_str(), 0700);
  // The chmod has to come first, since an ordinary owner cannot list a directory without read
  // permission.
  for (const auto& entry : fs::directory_iterator(root, ec)) open_up(entry.path());
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/morvante-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, hence the writable string.
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  // Canonical, so that tests can compare paths the program prints.
  path_ = fs::canonical(pattern).string();
}

TempDir::~TempDir() {
  // Removing an entry needs write and search permission on its parent, so modes are opened before
  // remove_all.
  open_up(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void make_dir(const std::string& path, unsigned mode) {
  check(::mkdir(path.c_str(), mode) == 0, "mkdir " + path);
  // mkdir filters its mode through the umask, chmod does not: with umask 022, 0777 would otherwise
  // end as 0755.
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void make_file(const std::string& path, const std::string& content, unsigned mode) {
  // O_EXCL makes an existing path, even a dangling link, an error. The file stays private at 0600
  // until the chmod below sets the requested mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  check(fd >= 0, "create " + path);
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  check(written, "write " + path);
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void make_symlink(const std::string& target, const std::string& path) {
  check(::symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}

void set_mode(const std::string& path, unsigned mode) {
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void hide(const std::string& /*path*/) {}

bool exists(const std::string& path) {
  struct stat st {};
  // A dangling link counts as existing; any lstat failure, such as an unsearchable parent, reads
  // as false.
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
  // Drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> snapshot(const std::string& root) {
  std::vector<std::string> lines;
  // By default this iterator lists links to directories without descending into them.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    check(::lstat(it->path().c_str(), &st) == 0, "lstat");
    std::ostringstream line;
    // The mask keeps the file type too, so a 0755 directory shows as 40755 and a 0644 file as
    // 100644.
    line << fs::relative(it->path(), root).string() << " mode=" << std::oct
         << (st.st_mode & 0177777) << std::dec << " mtime=" << st.st_mtim.tv_sec << "."
         << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) line << " content=" << read_file(it->path());
    if (S_ISLNK(st.st_mode)) line << " target=" << fs::read_symlink(it->path()).string();
    lines.push_back(line.str());
  }
  // Iteration order is unspecified; sorting makes two snapshots comparable.
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool under_wine() {
  return false;
}

bool running_as_root() {
  return ::geteuid() == 0;
}

void give_to_nobody(const std::string& path) {
  check(::lchown(path.c_str(), kNobody, kNobody) == 0, "lchown " + path);
  std::error_code ec;
  // Iterating over anything but a directory would throw, so a plain file or link is finished after
  // its own lchown.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    check(::lchown(entry.path().c_str(), kNobody, kNobody) == 0, "lchown");
  }
}

std::string program_for_nobody(const std::string& directory) {
  const std::string copy = directory + "/morvante";
  fs::copy_file(MORVANTE_BINARY, copy, fs::copy_options::overwrite_existing);
  set_mode(copy, 0755);
  return copy;
}

int run_as_nobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) {
    // The order matters: setgroups and setgid need the privilege that setuid gives up for good. A
    // failure ends the child with 126, before body runs.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(126);
    }
    ::_exit(body());
  }
  int status = 0;
  check(::waitpid(child, &status, 0) == child, "waitpid");
  // A child killed by signal 9 gives 137; a normal exit keeps only the low eight bits of what body
  // returned.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testing_disk
