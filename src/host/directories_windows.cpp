// The directories of the Windows host: the ones the walk holds open, opening them, and their
// listings.
//
// What may go in this file: see files_windows.hpp.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "host/errors_windows.hpp"
#include "host/files_windows.hpp"
#include "host/utf16.hpp"

namespace host::nt {
namespace {

using windows::fail_with_status;

ULONG information_class(ListingClass listing) {
  switch (listing) {
    case ListingClass::with_wide_ids:
      return kFileIdExtdDirectoryInformation;
    case ListingClass::with_ids:
      return kFileIdBothDirectoryInformation;
    case ListingClass::without_ids:
      return kFileFullDirectoryInformation;
    case ListingClass::plain:
      break;
  }
  return kFileDirectoryInformation;
}

// What the walk takes of one record of a listing, whatever its class.
struct ListedRecord {
  std::wstring_view name;
  EntryType type = EntryType::unknown;
  std::uint64_t id = 0;  // 0 where the class gives none: nothing is compared then
  ULONG next = 0;        // the offset of the next record from this one; 0 after the last
  // A link to a directory (junction, directory symbolic link, mount point): never entered,
  // deleted or reported, so the walk is not given it at all.
  bool directory_link = false;
};

bool is_directory_link(ULONG attributes, ULONG reparse_tag) {
  return is_link(attributes, reparse_tag) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

template <typename Record>
std::wstring_view name_of(const Record& record) {
  return {record.FileName, record.FileNameLength / sizeof(wchar_t)};
}

ListedRecord record_at(ListingClass listing, const unsigned char* at) {
  // Of a reparse point, the field of the extended attributes' size holds its reparse tag.
  switch (listing) {
    case ListingClass::with_wide_ids: {
      const auto& record = *reinterpret_cast<const FileIdExtdDirInformation*>(at);
      return {name_of(record), entry_type(record.FileAttributes, record.ReparsePointTag),
              wide_id(record.FileId), record.NextEntryOffset,
              is_directory_link(record.FileAttributes, record.ReparsePointTag)};
    }
    case ListingClass::with_ids: {
      const auto& record = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(at);
      return {name_of(record), entry_type(record.FileAttributes, record.EaSize),
              real_id(static_cast<std::uint64_t>(record.FileId.QuadPart)), record.NextEntryOffset,
              is_directory_link(record.FileAttributes, record.EaSize)};
    }
    case ListingClass::without_ids: {
      const auto& record = *reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(at);
      return {name_of(record), entry_type(record.FileAttributes, record.EaSize), 0,
              record.NextEntryOffset, is_directory_link(record.FileAttributes, record.EaSize)};
    }
    case ListingClass::plain:
      break;
  }
  // No reparse tag: whether a reparse point is a link is asked of the entry itself.
  const auto& record = *reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(at);
  const bool reparse_point = (record.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return {name_of(record),
          reparse_point ? EntryType::unknown : entry_type(record.FileAttributes, 0), 0,
          record.NextEntryOffset};
}

}  // namespace

// --- The directories held open -----------------------------------------------------------------

int HandleTable::add(HANDLE handle, std::uint64_t id, const Directory* parent) {
  std::shared_ptr<Directory> directory;
  try {
    directory = std::make_shared<Directory>(calls_, handle, id);
  } catch (const std::bad_alloc&) {
    calls_.close(handle);
    return fail(err::kNoMemory);
  }
  try {
    if (parent != nullptr) {
      directory->set_filesystem(parent->filesystem());
      directory->set_listing(parent->listing());
    }
  } catch (const std::bad_alloc&) {
    return fail(err::kNoMemory);  // the directory closes its handle as it goes
  }
  return place(std::move(directory));
}

int HandleTable::share(int fd) {
  std::shared_ptr<Directory> directory = find(fd);
  if (directory == nullptr) return fail(err::kBadDescriptor);
  return place(std::move(directory));
}

int HandleTable::place(std::shared_ptr<Directory> directory) {
  try {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < directories_.size(); ++i) {
      if (directories_[i] == nullptr) {
        directories_[i] = std::move(directory);
        return kFirstDirectory + static_cast<int>(i);
      }
    }
    directories_.push_back(std::move(directory));
    return kFirstDirectory + static_cast<int>(directories_.size() - 1);
  } catch (const std::bad_alloc&) {
    // Its handle is closed as it goes, unless another descriptor still holds it.
    return fail(err::kNoMemory);
  }
}

std::shared_ptr<HandleTable::Directory> HandleTable::find(int fd) {
  const std::lock_guard lock(mutex_);
  if (fd < kFirstDirectory) return nullptr;
  const auto index = static_cast<std::size_t>(fd - kFirstDirectory);
  if (index >= directories_.size()) return nullptr;
  return directories_[index];
}

int HandleTable::close(int fd) {
  std::shared_ptr<Directory> directory;
  {
    const std::lock_guard lock(mutex_);
    const auto index = static_cast<std::size_t>(fd - kFirstDirectory);
    if (fd < kFirstDirectory || index >= directories_.size() || directories_[index] == nullptr) {
      return fail(err::kBadDescriptor);
    }
    directory.swap(directories_[index]);
  }
  return 0;
}

// --- Opening directories -----------------------------------------------------------------------

int Files::open_directory(const std::wstring& path) {
  // Opened by its path, following a link there: the user named it.
  Handle handle(calls_);
  if (const DWORD error = calls_.open_path(
          path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, handle.put());
      error != 0) {
    return fail(windows::table_code(error));
  }
  FILE_ATTRIBUTE_TAG_INFORMATION info{};
  if (attributes_of(handle.get(), info) != 0) return -1;
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(err::kNotDirectory);
  const std::uint64_t id = file_id64_of(handle.get());
  return handles_.add(handle.release(), id);
}

int Files::open_directory_at(int dir, EntryName entry) {
  const auto parent = handles_.find(dir);
  if (parent == nullptr) return fail(err::kBadDescriptor);
  Handle handle(calls_);
  std::uint64_t id = 0;
  // Held open ahead of the walk, it shares everything: other programs may go on reading,
  // writing, renaming and deleting it meanwhile.
  if (open_entry(*parent, entry, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll,
                 FILE_DIRECTORY_FILE, handle, &id) != 0) {
    return -1;
  }
  // A link to a directory opens as itself: for the walk it is not a directory.
  FILE_ATTRIBUTE_TAG_INFORMATION info{};
  if (attributes_of(handle.get(), info) != 0) return -1;
  if (is_link(info.FileAttributes, info.ReparseTag)) return fail(err::kNotDirectory);
  // Another directory in its place, wherever it is, is not the one listed here.
  if (!is_child_of(handle.get(), parent->id())) return fail(err::kNoEntry);
  return handles_.add(handle.release(), id, parent.get());
}

int Files::filesystem_name(int dir, char* buffer, std::size_t size) {
  const auto directory = handles_.find(dir);
  if (directory == nullptr) return fail(err::kBadDescriptor);
  if (size == 0) return fail(err::kInvalid);
  std::string filesystem = directory->filesystem();
  if (filesystem.empty()) {
    struct {
      FILE_FS_ATTRIBUTE_INFORMATION info;
      WCHAR name[MAX_PATH + 1];
    } volume{};
    if (const NTSTATUS status = calls_.query_volume(directory->handle(), &volume, sizeof volume,
                                                    kFileFsAttributeInformation);
        !NT_SUCCESS(status)) {
      return fail_with_status(status);
    }
    try {
      utf16::append_utf8(std::wstring_view(volume.info.FileSystemName,
                                           volume.info.FileSystemNameLength / sizeof(wchar_t)),
                         filesystem);
      directory->set_filesystem(filesystem);
    } catch (const std::bad_alloc&) {
      return fail(err::kNoMemory);
    }
  }
  const std::size_t length = std::min(filesystem.size(), size - 1);
  std::memcpy(buffer, filesystem.data(), length);
  buffer[length] = '\0';
  return 0;
}

// --- Listings ----------------------------------------------------------------------------------

// A listing is read whole, with the attributes and reparse tag that each entry carries, so that
// no entry needs a status query of its own to tell a file from a directory.
int Files::read_directory(int dir, EntrySink& sink) {
  // Held open while it is read, whoever closes its descriptor meanwhile.
  const auto directory = handles_.find(dir);
  if (directory == nullptr) return fail(err::kBadDescriptor);
  // The records hold 64-bit fields.
  struct alignas(8) Buffer {
    unsigned char bytes[64 * 1024];
  };
  std::unique_ptr<Buffer> buffer;
  try {
    buffer = std::make_unique<Buffer>();
  } catch (const std::bad_alloc&) {
    return fail(err::kNoMemory);
  }
  std::string name;
  ListingClass listing = directory->listing();
  for (bool first = true;;) {
    std::size_t returned = 0;
    const NTSTATUS status =
        calls_.query_directory(directory->handle(), buffer->bytes, sizeof buffer->bytes,
                               information_class(listing), first, returned);
    if (status == kStatusNoMoreFiles || (first && status == kStatusNoSuchFile)) return 0;
    if (!NT_SUCCESS(status)) {
      // Refused before anything was handed over: the next class, from the beginning again.
      if (first && listing != ListingClass::plain && windows::status_refuses_class(status)) {
        listing = static_cast<ListingClass>(static_cast<int>(listing) + 1);
        directory->set_listing(listing);
        continue;
      }
      return fail_with_status(status);
    }
    first = false;
    for (std::size_t at = 0; returned > 0;) {
      const ListedRecord record = record_at(listing, buffer->bytes + at);
      if (!record.directory_link) {
        name.clear();
        try {
          utf16::append_stored_name(record.name, name);
        } catch (const std::bad_alloc&) {
          return fail(err::kNoMemory);
        }
        if (sink.add(name, record.type, record.id) != 0) return -1;
      }
      if (record.next == 0) break;
      at += record.next;
    }
  }
}

}  // namespace host::nt
