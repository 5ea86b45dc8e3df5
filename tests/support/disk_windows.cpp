// The Windows form of the disk support: temporary trees below the system's temporary directory
// (under wine, inside the wine prefix in the build tree), the read-only attribute for modes.
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/disk.hpp"
#include "support/text.hpp"

namespace testing_disk {
namespace {

using testing_text::narrow;
using testing_text::wide;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": Windows error " + std::to_string(GetLastError()));
}

DWORD attributes_of(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  check(attributes != INVALID_FILE_ATTRIBUTES, "attributes of " + path);
  return attributes;
}

void set_read_only(const std::string& path, bool read_only) {
  // Only the read-only bit changes; the other attributes are read back and written again.
  DWORD attributes = attributes_of(path) & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (read_only) attributes |= FILE_ATTRIBUTE_READONLY;
  // Clearing the last bit can leave 0, which is replaced by FILE_ATTRIBUTE_NORMAL, the value that
  // stands for no other attributes.
  check(
      SetFileAttributesW(wide(path).c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL),
      "set attributes of " + path);
}

// A link to a directory carries both bits. Refusing it here keeps remove_tree and snapshot_into
// inside their own tree and out of link cycles.
bool is_directory_not_link(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Calls `each` with the name and the find data of every entry of `directory` but "." and "..".
template <typename Each>
void for_each_entry(const std::wstring& directory, Each each) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  // A directory that cannot be listed is treated as having no entries; callers get no error.
  if (search == INVALID_HANDLE_VALUE) return;
  // FindFirstFileW has already filled in the first entry, so the body runs before the next one is
  // fetched.
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") each(name, found);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Removes the tree without following links and whatever the attributes of its files.
void remove_tree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // Windows refuses to delete a read-only file, so the attributes are reset before any removal.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(path.c_str());
    return;
  }
  // RemoveDirectoryW takes only an empty directory, so the contents go first. For a directory link
  // the recursion is skipped and only the link is removed, not its target.
  if (is_directory_not_link(attributes)) {
    for_each_entry(path, [&](const std::wstring& name, const WIN32_FIND_DATAW&) {
      remove_tree(path + L"\\" + name);
    });
  }
  RemoveDirectoryW(path.c_str());
}

std::string file_time(FILETIME time) {
  // Joins the two 32-bit halves into one count of 100-nanosecond ticks. The cast must precede the
  // shift, which would otherwise be as wide as the type: high 1 and low 2 give 4294967298.
  return std::to_string((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                        time.dwLowDateTime);
}

// `relative` is empty at the root and otherwise ends in a slash: entry "b" under "a/" is shown as
// "a/b", and its own entries get the prefix "a/b/".
void snapshot_into(const std::wstring& directory, const std::string& relative,
                   std::vector<std::string>& lines) {
  for_each_entry(directory, [&](const std::wstring& name, const WIN32_FIND_DATAW& found) {
    const std::wstring path = directory + L"\\" + name;
    const std::string shown = relative + narrow(name);
    std::ostringstream line;
    line << shown << " attributes=" << std::hex << found.dwFileAttributes << std::dec
         << " mtime=" << file_time(found.ftLastWriteTime);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      line << " content=" << read_file(narrow(path));
    }
    lines.push_back(line.str());
    if (is_directory_not_link(found.dwFileAttributes)) snapshot_into(path, shown + "/", lines);
  });
}

}  // namespace

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  // When the buffer is too small the call returns the size it needs, so a length above MAX_PATH is
  // a failure just like 0.
  check(length > 0 && length <= MAX_PATH, "GetTempPath");
  // The process id keeps concurrent test processes apart, and the counter steps over directories
  // that already exist: process 4120 tries "morvante-test-4120-0", then "morvante-test-4120-1".
  // Any other error throws, which ends the loop.
  for (unsigned attempt = 0;; ++attempt) {
    const std::wstring candidate = std::wstring(base) + L"morvante-test-" +
                                   std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(attempt);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      wchar_t full[MAX_PATH + 1];
      const DWORD full_length = GetFullPathNameW(candidate.c_str(), MAX_PATH + 1, full, nullptr);
      check(full_length > 0 && full_length <= MAX_PATH, "GetFullPathName");
      path_ = narrow(full);
      return;
    }
    check(GetLastError() == ERROR_ALREADY_EXISTS, "create a temporary directory");
  }
}

TempDir::~TempDir() {
  remove_tree(wide(path_));
}

void make_dir(const std::string& path, unsigned mode) {
  check(CreateDirectoryW(wide(path).c_str(), nullptr), "create directory " + path);
  // 0200 is the owner's write bit: 0755 leaves the directory as created, 0555 makes it read-only.
  // On Windows that attribute does not stop new entries from being created inside.
  if ((mode & 0200) == 0) set_read_only(path, true);
}

void make_file(const std::string& path, const std::string& content, unsigned mode) {
  // CREATE_NEW fails if the path already exists, and share mode 0 keeps others from opening the
  // file until the handle is closed.
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  check(file != INVALID_HANDLE_VALUE, "create " + path);
  DWORD written = 0;
  // Empty content needs no write at all; otherwise a short count is as much a failure as a failed
  // call.
  const bool ok =
      content.empty() ||
      (WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
       written == content.size());
  CloseHandle(file);
  check(ok, "write " + path);
  if ((mode & 0200) == 0) set_read_only(path, true);
}

void make_symlink(const std::string& target, const std::string& path) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Windows records in the link whether it points to a directory, so the target is looked up
  // first. A target that does not exist yet gets a file link.
  const DWORD target_attributes = GetFileAttributesW(wide(target).c_str());
  const DWORD kind = target_attributes != INVALID_FILE_ATTRIBUTES &&
                             (target_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                         ? SYMBOLIC_LINK_FLAG_DIRECTORY
                         : 0;
  check(CreateSymbolicLinkW(wide(path).c_str(), wide(target).c_str(), kind | kUnprivileged),
        "symbolic link " + path);
}

void set_mode(const std::string& path, unsigned mode) {
  set_read_only(path, (mode & 0200) == 0);
}

void hide(const std::string& path) {
  // The present attributes are merged in because the call replaces the whole set; a read-only file
  // stays read-only.
  check(SetFileAttributesW(wide(path).c_str(),
                           attributes_of(path) | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
        "hide " + path);
}

bool exists(const std::string& path) {
  // For a link these are the attributes of the link itself, so a dangling one still exists. Any
  // failure of the call reads as false.
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

unsigned mode_of(const std::string& path) {
  const DWORD attributes = attributes_of(path);
  // Builds POSIX-like bits from one attribute. A directory gives 0755, or 0555 when read-only; a
  // file loses the execute bits through 0666, giving 0644 or 0444.
  const unsigned permissions = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0555 : 0755;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? permissions : permissions & 0666;
}

std::string read_file(const std::string& path) {
  // The wide name lets paths outside the current code page be opened. A file that cannot be opened
  // yields an empty string, not an exception.
  std::ifstream in(wide(path).c_str(), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> snapshot(const std::string& root) {
  std::vector<std::string> lines;
  // A root that cannot be listed gives an empty snapshot.
  snapshot_into(wide(root), "", lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool under_wine() {
  // ntdll is loaded in every Windows process, so its handle is only looked up and needs no
  // release. Wine's own ntdll exports wine_get_version, which serves as the sign.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool running_as_root() {
  return false;
}

}  // namespace testing_disk
