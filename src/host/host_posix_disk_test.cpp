// The POSIX host on a real file system and real threads: what it does for speed and for the walk's
// read-ahead. (Names of any bytes and signal masks are POSIX matters: no Windows build has these.)
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "support/disk.hpp"

namespace host {
namespace {

namespace disk = testing_disk;

class NameCollector final : public EntrySink {
 public:
  int add(std::string_view name, EntryType /*type*/, std::uint64_t /*file_id*/) override {
    names.emplace(name);
    return 0;
  }
  std::set<std::string> names;
};

TEST(PosixHost, DirectoryReadingGivesEveryNameWholeWhateverItsLength) {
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
}

// Before signals are caught, a thread started blocks them all; see also the tests of a signal sent
// to one worker thread of the built program.
TEST(PosixHost, ThreadsItStartsBlockSignalsNotCaughtAndKeepTheirOwnErrorCode) {
  sigset_t on_thread;
  sigemptyset(&on_thread);
  int code_on_thread = 0;
  error_code = 0;
  Thread worker = system_host().start_thread([&] {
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
}

// Whether `address` lies in a mapping of this process.
bool mapped(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    fields >> std::hex >> start >> dash >> end;
    if (start <= address && address < end) return true;
  }
  return false;
}

// Joined, a thread gives its stack back at once, where the C library would keep it for threads
// to come: a walk that gave up its workers for want of address space needs that room back.
TEST(PosixHost, ThreadsItStartsGiveTheirStackBackWhenJoined) {
  std::uintptr_t on_stack = 0;
  Thread worker = system_host().start_thread([&] {
    volatile char local = 0;
    on_stack = reinterpret_cast<std::uintptr_t>(&local);
  });
  worker.join();
  ASSERT_NE(on_stack, 0u);
  EXPECT_FALSE(mapped(on_stack));
}

}  // namespace
}  // namespace host
