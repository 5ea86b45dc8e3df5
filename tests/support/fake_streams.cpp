/*
 * Plays the standard streams from strings and flags that the test sets and reads back. Reads
 * consume the input through a position, and writes append to the output or the errors after taking
 * their size from the room that room_of finds for the descriptor. stream_room and set_aside_room
 * look at that same room without using it up, so their answers agree with what the next write will
 * meet.
 */
#include "support/fake_streams.hpp"

#include <algorithm>

namespace fake {

long Streams::read(int fd, char* buffer, std::size_t size) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("read", std::to_string(fd), code)) return host::fail(code);
  if (fd != host::kStdin) return host::fail(host::err::kBadDescriptor);
  // The end of the input and a request for no bytes both answer 0; neither moves the position.
  if (size == 0 || input_pos_ >= input.size()) return 0;
  buffer[0] = input[input_pos_++];
  return 1;
}

long Streams::write(int fd, const char* data, std::size_t size) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("write", std::to_string(fd), code)) return host::fail(code);
  // A negative room means no limit and skips the accounting. With 5 left, a write of 8 takes 5 and
  // returns 5, so the caller must write the rest again, and that attempt fails with room_code.
  if (std::int64_t* room = room_of(fd); room != nullptr && *room >= 0) {
    if (*room == 0 && size > 0) return host::fail(room_code);
    size = std::min(size, static_cast<std::size_t>(*room));
    *room -= static_cast<std::int64_t>(size);
  }
  if (fd == host::kStdout) {
    output.append(data, size);
    output_writes.push_back(size);
  } else if (fd == host::kStderr) {
    errors.append(data, size);
  } else {
    return host::fail(host::err::kBadDescriptor);
  }
  return static_cast<long>(size);
}

int Streams::wait_writable(int fd, unsigned long noted) {
  int code = 0;
  if (!record_.enter("wait_writable", std::to_string(fd), code)) return host::fail(code);
  // `noted` is the count the caller took earlier. Comparing counts also catches a signal that came
  // before this wait began: with 2 noted then and 3 now, the wait is interrupted.
  return signals_.signals_noted() == noted ? 0 : host::fail(host::err::kInterrupted);
}

bool Streams::is_terminal(int fd) {
  return (fd == host::kStdout && stdout_terminal) || (fd == host::kStderr && stderr_terminal);
}

host::TerminalText Streams::terminal_text() {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  record_.enter("terminal_text", "", code);
  return text_on_terminal;
}

void Streams::keep_terminal_output() {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  record_.enter("keep_terminal_output", "", code);
  terminal_output_kept = true;
}

void Streams::restore_terminals() {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  record_.enter("restore_terminals", "", code);
  // The flag does not count, so one call undoes any number of keep_terminal_output calls.
  terminal_output_kept = false;
}

int Streams::stream_target(int fd, host::StreamTarget& out) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("stream_target", std::to_string(fd), code)) return host::fail(code);
  out = fd == host::kStdout ? stdout_target : host::StreamTarget{};
  return 0;
}

std::int64_t* Streams::room_of(int fd) {
  // A shared room makes both streams draw on stdout_room, so bytes written to one leave less for
  // the other.
  if (fd == host::kStdout || (fd == host::kStderr && shared_room)) return &stdout_room;
  return fd == host::kStderr ? &stderr_room : nullptr;
}

host::StreamRoom Streams::stream_room(int fd) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  record_.enter("stream_room", std::to_string(fd), code);
  const std::int64_t* room = room_of(fd);
  if (room == nullptr || *room < 0) return {};
  return {true, *room, room_code};
}

// The order of the checks decides the answer: a predicting host says so for any descriptor, while
// one that cannot reserve still tells a stream without a limit apart.
host::Room Streams::set_aside_room(int fd, std::int64_t ahead, std::int64_t bytes) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  record_.enter("set_aside_room", std::to_string(fd), code);
  if (reserving == Reserving::predicted) return host::Room::predicted;
  const std::int64_t* room = room_of(fd);
  if (room == nullptr || *room < 0) return host::Room::not_a_file;
  if (reserving == Reserving::cannot) return host::Room::unknown;
  // `ahead` counts against the room as well: with 100 left and 60 ahead, 40 bytes fit and 41 do
  // not. Nothing is deducted here; only write lowers the room.
  if (ahead + bytes <= *room) return host::Room::set_aside;
  host::fail(room_code);
  return host::Room::none;
}

host::InputInfo Streams::input_info(int fd) {
  host::InputInfo info;
  if (fd == host::kStdin && input_is_file) {
    info.regular_file = true;
    info.size = static_cast<std::int64_t>(input.size());
    // The offset is what read has consumed: after 3 of 10 bytes, the size is still 10 and the
    // offset 3.
    info.offset = static_cast<std::int64_t>(input_pos_);
  }
  return info;
}

}  // namespace fake
