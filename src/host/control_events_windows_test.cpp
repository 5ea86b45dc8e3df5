// The Windows host's console control events as the system delivers them: kernel32's CtrlRoutine,
// which calls the process's handlers, started on a thread of its own with the event. Each case
// runs in a process of its own (a death test's), since an event is noted for the rest of a run.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "console.hpp"
#include "host/system.hpp"

namespace host {
namespace {

// How the process of a case ends: none of these is 0, with which wine's default handler ends a
// process at any event but Ctrl-C.
enum Outcome : int {
  kWritten = 10,     // the held line went out, whole and once
  kNotWritten = 11,  // it did not, within a generous while
  kNotNoted = 12,    // the event was not noted as a request to stop
  kEarly = 13,       // the line went out before the event
  kNoSetUp = 14,     // the case could not be set up
};

// Sends `event` to this process as the system does.
bool deliver(DWORD event) {
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (routine == nullptr) return false;
  const HANDLE thread = CreateThread(
      nullptr, 0, routine, reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

// What `pipe` holds once it holds `size` bytes, or what it holds after a generous while (only so
// that a line that never comes fails the case instead of hanging it). The calling thread waits
// the while in a way that is no output write, as the walk waits in a slow network opening.
std::string read_when_there(HANDLE pipe, std::size_t size) {
  DWORD waiting = 0;
  for (int tries = 0; tries < 3000; ++tries) {
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting >= size) break;
    Sleep(10);
  }
  std::string bytes(waiting, '\0');
  DWORD got = 0;
  if (waiting > 0 && !ReadFile(pipe, bytes.data(), waiting, &got, nullptr)) got = 0;
  bytes.resize(got);
  return bytes;
}

// A report line held in the buffer of standard output (a pipe) when `event` comes: the walking
// thread never prints again, so only the event's own thread can write it out.
[[noreturn]] void hold_a_line_until(DWORD event) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 1 << 16) ||
      !SetStdHandle(STD_OUTPUT_HANDLE, write_end)) {
    ExitProcess(kNoSetUp);
  }
  const System host = system_host();
  console::Output out = console::Output::standard_output(host.streams, host.process);
  host.process.catch_signals();
  host.process.write_out_at_signal([&out] { out.flush(); });
  const std::string line = "Deleted:  a.tmp\r\n";
  out.print("Deleted:  a.tmp\n");
  DWORD waiting = 0;
  if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr) || waiting != 0) {
    ExitProcess(kEarly);
  }
  if (!deliver(event)) ExitProcess(kNoSetUp);
  const std::string written = read_when_there(read_end, line.size());
  if (host.process.caught_signal() == 0) ExitProcess(kNotNoted);
  ExitProcess(written == line ? kWritten : kNotWritten);
}

// A closed console window, a logoff and a shutdown all end the process a few seconds later,
// whatever it is doing; a console program that loads no user32 gets the latter two as well. Each
// is noted as a request to stop, and what the report holds goes out at once.
TEST(ControlEventsDeathTest, HeldReportGoesOutAtEachEventAfterWhichTheSystemEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const DWORD event :
       {DWORD{CTRL_CLOSE_EVENT}, DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}}) {
    EXPECT_EXIT(hold_a_line_until(event), ::testing::ExitedWithCode(kWritten), "") << event;
  }
}

}  // namespace
}  // namespace host
