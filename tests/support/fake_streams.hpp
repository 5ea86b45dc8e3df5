// In-memory standard streams for tests: what standard input delivers, what the program wrote to
// standard output and standard error, terminals, and files that run out of room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/signals.hpp"
#include "host/streams.hpp"
#include "support/fake_record.hpp"

namespace fake {

class Streams : public host::Streams {
 public:
  // `signals` tells the waits of a write that a signal came (see wait_writable).
  Streams(Record& record, host::Signals& signals) : record_(record), signals_(signals) {}

  // See Record::fail.
  void fail(const std::string& operation, const std::string& name, int code, int times = -1) {
    record_.fail(operation, name, code, times);
  }

  std::string input;  // what standard input delivers, one byte per read
  bool input_is_file = false;
  std::string output;                      // everything written to standard output
  std::string errors;                      // everything written to standard error
  std::vector<std::size_t> output_writes;  // the size of each write to standard output
  bool stdout_terminal = false;
  bool stderr_terminal = false;
  // What terminal_text() answers.
  host::TerminalText text_on_terminal = host::TerminalText::characters;
  // Between keep_terminal_output() and restore_terminals().
  bool terminal_output_kept = false;
  // Standard output and standard error as regular files with this much room left (-1: no
  // limit, or not a file): a write takes no more, and one that finds none fails with
  // `room_code`. stream_room() tells it. Where `shared_room`, both write to one file, in
  // stdout_room.
  std::int64_t stdout_room = -1;
  std::int64_t stderr_room = -1;
  bool shared_room = false;
  int room_code = host::err::kDiskFull;
  // How those files answer set_aside_room(): as on a host that sets no room aside (stream_room()
  // then tells it), as on one that does (the room left is what a write may take), or as on a file
  // system that cannot (only a write tells).
  enum class Reserving : std::uint8_t { predicted, sets_aside, cannot };
  Reserving reserving = Reserving::predicted;
  // What stream_target() answers for standard output (FileSystem::target_of makes one of a file
  // of the fake tree); standard error writes to no file.
  host::StreamTarget stdout_target;

  // host::Streams
  long read(int fd, char* buffer, std::size_t size) override;
  long write(int fd, const char* data, std::size_t size) override;
  // Its writes never wait for long: see wait_writable.
  bool every_thread_gives_up_after_signal() const override { return true; }
  // Returns at once, as if the destination took bytes again, unless a signal was noted.
  int wait_writable(int fd, unsigned long noted) override;
  host::InputInfo input_info(int fd) override;
  bool is_terminal(int fd) override;
  host::TerminalText terminal_text() override;
  void keep_terminal_output() override;
  void restore_terminals() override;
  int stream_target(int fd, host::StreamTarget& out) override;
  host::StreamRoom stream_room(int fd) override;
  host::Room set_aside_room(int fd, std::int64_t ahead, std::int64_t bytes) override;

 private:
  std::int64_t* room_of(int fd);

  Record& record_;
  host::Signals& signals_;
  std::size_t input_pos_ = 0;
};

}  // namespace fake
