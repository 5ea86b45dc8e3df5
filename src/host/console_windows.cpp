// The standard streams of the Windows host, the console among them, and its control events.
//
// What may go in this file: see console_windows.hpp.
#include "host/console_windows.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>

#include "host/errors_windows.hpp"
#include "host/host_windows.hpp"
#include "host/windows_text.hpp"
#include "host/write_watch.hpp"

namespace host::windows {
namespace {

// --- Control events ----------------------------------------------------------------------------

// A thread whose output writes an event may cut short: its handle, for the cancel, its id, and
// its writes.
struct WatchedWriter {
  std::atomic<HANDLE> thread{nullptr};
  std::atomic<DWORD> id{0};
  WriteWatch writes;
};

// What the control handler touches: the first event noted, plus one (0: none), the count of
// events noted, the writes of the thread that walks and those of the event's thread that writes
// out what the program holds (each cut short on its own), and what writes that out.
std::atomic<int> caught{0};
std::atomic<unsigned long> noted_count{0};
WatchedWriter walking;
WatchedWriter ending;
std::atomic<bool> watching{false};
std::atomic<bool> writing_out{false};
std::mutex write_out_mutex;
std::function<void()> write_out;  // guarded by write_out_mutex

// The watch of the writes that the calling thread makes.
WriteWatch& watch_of_this_thread() {
  return GetCurrentThreadId() == ending.id.load() ? ending.writes : walking.writes;
}

// As a signal cuts short a system call on POSIX: an output write that waits for a reader who may
// never come returns, so that the program can stop. Only a write: a cancel hits whatever the
// thread waits for, and an opening, a listing or a deletion cut short would be reported as failed.
void cut_short_due_writes() {
  for (WatchedWriter* writer : {&walking, &ending}) {
    writer->writes.cancel_if_due(GetTickCount64(), [writer] {
      if (const HANDLE thread = writer->thread.load(); thread != nullptr) {
        CancelSynchronousIo(thread);
      }
    });
  }
}

// Once an event has been noted, looks at the output writes for the rest of the run.
DWORD WINAPI watch_output_writes(void* /*unused*/) {
  constexpr DWORD kTick = 10;  // milliseconds
  for (;;) {
    cut_short_due_writes();
    Sleep(kTick);
  }
}

// Watches the writes of the calling thread; without a handle to it, they cannot be cut short.
void watch(WatchedWriter& writer) {
  writer.id = GetCurrentThreadId();
  HANDLE thread = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0,
                      FALSE, DUPLICATE_SAME_ACCESS)) {
    writer.thread = thread;
  }
}

// After the events that end the process a few seconds later whatever it is doing, the lines that
// the walk holds go out from this thread: the walking thread may wait in a slow opening until
// then. Its writes are watched as the walk's are.
void write_out_what_is_held() {
  if (writing_out.exchange(true)) return;
  watch(ending);
  const std::lock_guard lock(write_out_mutex);
  if (write_out) write_out();
}

// Runs in a thread of its own, which the system starts for each event. A logoff and a shutdown
// reach a console program that loads no user32 (this one), and end it as a closed window does.
BOOL WINAPI note_control_event(DWORD event) {
  const bool ends_soon =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !ends_soon) return FALSE;
  int none = 0;
  caught.compare_exchange_strong(none, static_cast<int>(event) + 1);
  ++noted_count;
  const ULONGLONG now = GetTickCount64();
  walking.writes.event_noted(now);
  ending.writes.event_noted(now);
  cut_short_due_writes();
  if (!watching.exchange(true)) {
    const HANDLE watcher = CreateThread(nullptr, 0, watch_output_writes, nullptr, 0, nullptr);
    // Without a thread of its own the watch goes on in this one, which then never returns.
    if (watcher == nullptr) watch_output_writes(nullptr);
    CloseHandle(watcher);
  }
  if (!ends_soon) return TRUE;
  write_out_what_is_held();
  // The process ends as soon as the handler returns: it waits here while the walk stops between
  // two files, writes its report and ends the process itself.
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

HANDLE standard_handle(int fd) {
  constexpr DWORD kWhich[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  return GetStdHandle(kWhich[fd]);
}

void catch_control_events() {
  watch(walking);
  SetConsoleCtrlHandler(note_control_event, TRUE);
}

void write_out_at_close(const std::function<void()>& work) {
  const std::lock_guard lock(write_out_mutex);
  write_out = work;
}

int caught_event() {
  return caught.load();
}

unsigned long events_noted() {
  return noted_count.load();
}

// --- The console -------------------------------------------------------------------------------

int WindowsStreams::ConsoleWriter::write(HANDLE console, std::string_view text) {
  std::wstring units;
  try {
    pieces_.append_utf16(text, units);
  } catch (const std::bad_alloc&) {
    return fail(err::kNoMemory);
  }
  const wchar_t* at = units.data();
  std::size_t left = units.size();
  while (left > 0) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 16 * 1024));
    if (!WriteConsoleW(console, at, chunk, &written, nullptr)) return fail_with_last_error();
    if (written == 0) return fail(err::kIo);
    at += written;
    left -= written;
  }
  return 0;
}

long WindowsStreams::ConsoleReader::read(HANDLE console, char* buffer, std::size_t size) {
  if (next_ == line_.size()) {
    if (ended_) return 0;
    if (read_line(console) != 0) return -1;
    if (line_.empty() || line_[0] == '\x1A') {
      ended_ = true;
      line_.clear();
      next_ = 0;
      return 0;
    }
  }
  const std::size_t count = std::min(size, line_.size() - next_);
  std::memcpy(buffer, line_.data() + next_, count);
  next_ += count;
  return static_cast<long>(count);
}

int WindowsStreams::ConsoleReader::read_line(HANDLE console) {
  wchar_t units[1024];
  DWORD got = 0;
  if (!ReadConsoleW(console, units, static_cast<DWORD>(std::size(units)), &got, nullptr)) {
    return fail_with_last_error();
  }
  line_.clear();
  next_ = 0;
  try {
    utf16::append_utf8(std::wstring_view(units, got), line_);
  } catch (const std::bad_alloc&) {
    return fail(err::kNoMemory);
  }
  return 0;
}

// --- The standard streams ----------------------------------------------------------------------

namespace {

// The status of the file that `handle` refers to, asked of its final path opened again as
// status() opens a path: for a handle whose file system tells neither the file's id nor its
// volume.
int status_by_final_path(nt::Files& files, HANDLE handle, Status& out) {
  std::wstring path;
  try {
    path.resize(MAX_PATH);
    for (;;) {
      const DWORD length =
          GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
      if (length == 0) return fail_with_last_error();
      const bool fits = length < path.size();
      path.resize(length);  // when it did not fit, the room that it needs, terminator included
      if (fits) break;
    }
  } catch (const std::bad_alloc&) {
    return fail(err::kNoMemory);
  }
  return files.status(path, out);
}

}  // namespace

int WindowsStreams::stream_target(int fd, StreamTarget& out) {
  out = StreamTarget{};
  if (fd < kStdin || fd > kStderr) return fail(err::kBadDescriptor);
  const HANDLE handle = standard_handle(fd);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    // A handle that is no longer valid writes nowhere.
    return GetLastError() == ERROR_INVALID_HANDLE ? 0 : fail_with_last_error();
  }
  // A console, NUL or another device, a pipe: no file to keep.
  if (type != FILE_TYPE_DISK) return 0;
  // The handle may be for writing only (cmd's ">", most runtimes' "create"), which may not read
  // attributes: its identity is learnt by calls that need no access right, as status_at's
  // would be for the same file.
  if (files_.stream_identity(handle, out) == 0) return 0;
  // Ids 0 and all ones are no identity: a file that has none cannot be told from the others.
  Status status;
  const int asked = status_by_final_path(files_, handle, status);
  if (asked == 0 && status.ino != 0) {
    out = StreamTarget{StreamTarget::Kind::file, status.dev, status.ino};
    return 0;
  }
  const std::uint64_t id = files_.file_id_of(handle);
  if (id == 0) return asked == 0 ? fail(err::kIo) : -1;
  out = StreamTarget{StreamTarget::Kind::file_on_unknown_volume, 0, id};
  return 0;
}

long WindowsStreams::read(int fd, char* buffer, std::size_t size) {
  if (fd < kStdin || fd > kStderr) return fail(err::kBadDescriptor);
  const HANDLE handle = standard_handle(fd);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return fail(err::kBadDescriptor);
  if (fd == kStdin && is_console(fd)) return console_input_.read(handle, buffer, size);
  DWORD got = 0;
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
  if (ReadFile(handle, buffer, wanted, &got, nullptr)) return static_cast<long>(got);
  // A pipe whose writer has gone has simply ended.
  if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
  return fail_with_last_error();
}

long WindowsStreams::write(int fd, const char* data, std::size_t size) {
  if (fd < kStdin || fd > kStderr) return fail(err::kBadDescriptor);
  const HANDLE handle = standard_handle(fd);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return fail(err::kBadDescriptor);
  const unsigned long noted = noted_count.load();
  if ((fd == kStdout || fd == kStderr) && is_console(fd)) {
    ConsoleWriter& console = fd == kStdout ? console_output_ : console_error_;
    WriteWatch& writes = watch_of_this_thread();
    writes.begin_write();
    const int written = console.write(handle, std::string_view(data, size));
    writes.end_write();
    if (written == 0) return static_cast<long>(size);
    // Cut short by an event, whatever the console made of that (wine: an invalid handle).
    return noted_count.load() != noted ? fail(err::kInterrupted) : -1;
  }
  DWORD put = 0;
  const auto count = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
  WriteWatch& writes = watch_of_this_thread();
  writes.begin_write();
  const BOOL ok = WriteFile(handle, data, count, &put, nullptr);
  const DWORD error = GetLastError();
  writes.end_write();
  if (!ok) {
    // Cut short by an event: what was taken counts, the rest is given up.
    if (noted_count.load() != noted)
      return put > 0 ? static_cast<long>(put) : fail(err::kInterrupted);
    return fail(table_code(error));
  }
  // A pipe set not to wait (PIPE_NOWAIT) takes nothing while it is full.
  if (put == 0 && count > 0) return fail(err::kWouldBlock);
  return static_cast<long>(put);
}

int WindowsStreams::wait_writable(int /*fd*/, unsigned long noted) {
  // Windows tells no one when a pipe that does not wait has room again: the caller tries
  // again after a short while, unless an event came in meanwhile. Once one has come, the
  // program is ending: the pipe is given about a second, as a write that waits is, and no more.
  if (events_noted() != noted) return fail(err::kInterrupted);
  if (caught.load() != 0) {
    Sleep(1000);
    return fail(err::kInterrupted);
  }
  Sleep(10);
  return events_noted() != noted ? fail(err::kInterrupted) : 0;
}

InputInfo WindowsStreams::input_info(int fd) {
  InputInfo info;
  if (fd < kStdin || fd > kStderr) return info;
  const HANDLE handle = standard_handle(fd);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      GetFileType(handle) != FILE_TYPE_DISK) {
    return info;
  }
  LARGE_INTEGER size{};
  LARGE_INTEGER offset{};
  if (!GetFileSizeEx(handle, &size) ||
      !SetFilePointerEx(handle, LARGE_INTEGER{}, &offset, FILE_CURRENT)) {
    return info;
  }
  info.regular_file = true;
  info.size = size.QuadPart;
  info.offset = offset.QuadPart;
  return info;
}

WindowsStreams::Stream WindowsStreams::stream_kind(int fd) {
  if (fd < kStdin || fd > kStderr) return Stream::other;
  Stream& known = streams_[static_cast<std::size_t>(fd)];
  if (known == Stream::unknown) {
    DWORD mode = 0;
    const HANDLE handle = standard_handle(fd);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
      known = Stream::other;
    } else if (GetConsoleMode(handle, &mode)) {
      known = Stream::console;
    } else if (GetFileType(handle) == FILE_TYPE_PIPE && is_terminal_pipe(handle)) {
      known = Stream::terminal_pipe;
    } else {
      known = Stream::other;
    }
  }
  return known;
}

bool WindowsStreams::is_terminal_pipe(HANDLE pipe) {
  // Such names are short: one that does not fit names no terminal.
  struct alignas(FILE_NAME_INFO) Buffer {
    unsigned char bytes[sizeof(FILE_NAME_INFO) + 256 * sizeof(wchar_t)];
  } buffer{};
  if (!GetFileInformationByHandleEx(pipe, FileNameInfo, buffer.bytes, sizeof buffer.bytes)) {
    return false;
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.bytes);
  return windows_text::is_pty_pipe_name(
      std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
}

Streams& streams() {
  static WindowsStreams streams(file_system().files());
  return streams;
}

}  // namespace host::windows
