// The POSIX host on a real file system and real threads: what it does for speed and for the walk's
// read-ahead. (Names of any bytes and signal masks are POSIX matters: no Windows build has these.)
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <set>
#include <string>
#include <thread>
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
}

}  // namespace
}  // namespace host
