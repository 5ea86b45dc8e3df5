// The host on a real file system and real threads: what the POSIX host does for speed and for the
// walk's read-ahead, and what every host does when memory runs out.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/host.hpp"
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
  Host& host = system_host();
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
      {"stream_target", [&] { return host.stream_target(kStdout, target); }},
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

class NameCollector final : public EntrySink {
 public:
  int add(std::string_view name, EntryType /*type*/, std::uint64_t /*file_id*/) override {
    names.emplace(name);
    return 0;
  }
  std::set<std::string> names;
};

TEST(PosixHost, DirectoryReadingGivesEveryNameWholeWhateverItsLength) {
#ifdef _WIN32
  GTEST_SKIP() << "the names are of bytes that are not UTF-8, which Windows does not store";
#else
  disk::TempDir tmp;
  const std::string dir = tmp / "names";
  disk::make_dir(dir);
  std::set<std::string> expected = {".", ".."};
  // Every length, so that the name's end falls on every byte of the record's padding, and
  // bytes that a test for a zero byte could take for one.
  for (std::size_t length = 1; length <= 255; ++length) {
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += static_cast<char>(i % 2 == 0 ? 0x80 : 0x01);
    name[0] = 'n';
    disk::make_file(dir + "/" + name);
    expected.insert(name);
  }
  Host& host = system_host();
  const int fd = host.open_directory(dir.c_str());
  ASSERT_GE(fd, 0);
  NameCollector collector;
  EXPECT_EQ(host.read_directory(fd, collector), 0);
  host.close(fd);
  EXPECT_EQ(collector.names, expected);
#endif
}

TEST(PosixHost, ThreadsItStartsReceiveNoSignalAndKeepTheirOwnErrorCode) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no signal masks";
#else
  sigset_t on_thread;
  sigemptyset(&on_thread);
  int code_on_thread = 0;
  error_code = 0;
  std::thread worker = system_host().start_thread([&] {
    ::pthread_sigmask(SIG_BLOCK, nullptr, &on_thread);
    fail(err::kIo);
    code_on_thread = error_code;
  });
  worker.join();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EQ(sigismember(&on_thread, signal), 1) << signal;
  }
  EXPECT_EQ(code_on_thread, err::kIo);
  EXPECT_EQ(error_code, 0) << "each thread has its own";
  sigset_t here;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &here);
  EXPECT_EQ(sigismember(&here, SIGINT), 0) << "the starting thread's own mask is as it was";
#endif
}

}  // namespace
}  // namespace host
