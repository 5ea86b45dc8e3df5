// The host's file system as the preview sees it: it may read everything and change nothing.
//
// Used by: the preview command (command.hpp), which hands the walk and the cleaning step this
// face in place of the host's own, so that nothing the preview reaches can delete a file or
// change its mode, whatever the cleaning step decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/file_system.hpp"

namespace unchanging {

// Passes every question about the tree to the host's file system and refuses every change with
// kReadOnlyFileSystem, without passing it on.
class FileSystem final : public host::FileSystem {
 public:
  explicit FileSystem(host::FileSystem& host) : host_(host) {}

  // --- What reads: passed on.
  int implied_full_path(const char* path, std::string& out) override {
    return host_.implied_full_path(path, out);
  }
  host::PathRules path_rules() const override { return host_.path_rules(); }
  int open_directory(const char* path) override { return host_.open_directory(path); }
  int open_directory_at(int dir, host::EntryName entry) override {
    return host_.open_directory_at(dir, entry);
  }
  int read_directory(int dir, host::EntrySink& sink) override {
    return host_.read_directory(dir, sink);
  }
  int filesystem_name(int dir, char* buffer, std::size_t size) override {
    return host_.filesystem_name(dir, buffer, size);
  }
  int close(int dir) override { return host_.close(dir); }
  int duplicate_directory(int dir) override { return host_.duplicate_directory(dir); }
  host::ListingPace listing_pace() const override { return host_.listing_pace(); }
  int status(const char* path, host::Status& out) override { return host_.status(path, out); }
  int status_of(int dir, host::Status& out) override { return host_.status_of(dir, out); }
  int status_at(int dir, host::EntryName entry, host::Status& out) override {
    return host_.status_at(dir, entry, out);
  }
  int identity_at(int dir, host::EntryName entry, host::Status& out) override {
    return host_.identity_at(dir, entry, out);
  }
  int identity_of(int dir, host::Status& out) override { return host_.identity_of(dir, out); }
  bool deletes_read_only_files() const override { return host_.deletes_read_only_files(); }
  void upper_case(unsigned char* bytes, std::size_t count) override {
    host_.upper_case(bytes, count);
  }

  // --- What changes: refused here.
  int make_writable_at(int dir, host::EntryName entry, std::uint32_t& previous) override;
  int restore_attributes_at(int dir, host::EntryName entry, std::uint32_t previous) override;
  int remove_at(int dir, host::EntryName entry) override;

 private:
  host::FileSystem& host_;
};

}  // namespace unchanging
