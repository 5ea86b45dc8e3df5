// Every host on a real file system: what it does when memory runs out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "host/system.hpp"
#include "support/disk.hpp"

// Every allocation of this program goes through here, and fails on a thread that asks it to.
namespace {
thread_local bool allocations_fail = false;
}  // namespace

void* operator new(std::size_t size) {
  if (allocations_fail) throw std::bad_alloc();
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}

namespace host {
namespace {

namespace disk = testing_disk;

// Makes every allocation of this thread fail while it lives.
class AllocationsFail {
 public:
  AllocationsFail() { allocations_fail = true; }
  ~AllocationsFail() { allocations_fail = false; }
  AllocationsFail(const AllocationsFail&) = delete;
  AllocationsFail& operator=(const AllocationsFail&) = delete;
};

class EntryCounter final : public EntrySink {
 public:
  int add(std::string_view /*name*/, EntryType /*type*/, std::uint64_t /*file_id*/) override {
    ++count;
    return 0;
  }
  int count = 0;
};

// Memory that cannot be had on the host's way to the system is a failure like any other there,
// "Not enough memory", as on POSIX: never an exception that ends the program.
TEST(Host, AllocationThatFailsIsNotEnoughMemory) {
  disk::TempDir tmp;
  // Longer than any text kept without an allocation of its own.
  const std::string dir = tmp / "a directory of a name longer than a short string";
  const std::string name = "a file of a name longer than a short string.tmp";
  disk::make_dir(dir);
  disk::make_file(dir + "/" + name);
  const System system = system_host();
  FileSystem& host = system.files;
  const int fd = host.open_directory(dir.c_str());
  ASSERT_GE(fd, 0);
  Status status;
  EntryCounter entries;
  char filesystem[32];
  StreamTarget target;
  struct Operation {
    std::string name;
    std::function<int()> call;
  };
  const std::vector<Operation> operations = {
      {"status", [&] { return host.status(dir.c_str(), status); }},
      {"open_directory",
       [&] {
         const int opened = host.open_directory(dir.c_str());
         return opened < 0 ? -1 : host.close(opened);
       }},
      {"read_directory", [&] { return host.read_directory(fd, entries); }},
      {"filesystem_name", [&] { return host.filesystem_name(fd, filesystem, sizeof filesystem); }},
      {"status_at",
       [&] {
         return host.status_at(fd, {name.c_str(), 0}, status);
       }},
      {"stream_target", [&] { return system.streams.stream_target(kStdout, target); }},
  };
  for (const Operation& operation : operations) {
    int result = 0;
    {
      const AllocationsFail failing;
      result = operation.call();
    }
    EXPECT_TRUE(result == 0 || error_code == err::kNoMemory)
        << operation.name << ": " << error_code;
  }
  host.close(fd);
}

}  // namespace
}  // namespace host
