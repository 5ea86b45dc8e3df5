// The Windows form of the process support: CreateProcess with pipes, one thread per stream.
#include <io.h>
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "support/process.hpp"
#include "support/text.hpp"

namespace testing_process {
namespace {

using testing_text::wide;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": Windows error " + std::to_string(GetLastError()));
}

// A handle closed when it goes, unless it is handed on.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }

  HANDLE get() const { return handle_; }
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A pipe whose end for the child is inheritable and whose other end is not.
struct Pipe {
  Handle read;
  Handle write;
  enum class ChildEnd { read, write };

  // `size`: how many bytes it holds before a write waits (0: the system's choice).
  explicit Pipe(ChildEnd child_end, DWORD size = 0) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    check(CreatePipe(&read_end, &write_end, &inherit, size), "CreatePipe");
    read = Handle(read_end);
    write = Handle(write_end);
    const HANDLE ours = child_end == ChildEnd::read ? write_end : read_end;
    check(SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0), "SetHandleInformation");
  }

  // A pipe to read from in which each of the child's writes arrives as a message of its own;
  // `given_name`, where not empty, is its name below \\.\pipe\.
  static Pipe keeping_writes(const std::string& given_name) {
    static unsigned serial = 0;
    const std::wstring name =
        L"\\\\.\\pipe\\" + (given_name.empty()
                                ? L"morvante-test-" + std::to_wstring(GetCurrentProcessId()) +
                                      L"-" + std::to_wstring(serial++)
                                : wide(given_name));
    Pipe pipe;
    pipe.read = Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                        64 * 1024, 0, nullptr));
    check(pipe.read.get() != INVALID_HANDLE_VALUE, "CreateNamedPipe");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    pipe.write =
        Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
    check(pipe.write.get() != INVALID_HANDLE_VALUE, "open the pipe " + testing_text::narrow(name));
    check(ConnectNamedPipe(pipe.read.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED,
          "ConnectNamedPipe");
    return pipe;
  }

 private:
  Pipe() = default;
};

// Shared for deletion too, as a shell's redirection shares it: a test of the program's own guard
// against deleting its report must not pass for the share mode alone.
Handle inheritable_file(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE file = CreateFileW(wide(path).c_str(), access,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  check(file != INVALID_HANDLE_VALUE, "open " + path);
  return Handle(file);
}

Handle inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  check(DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS),
        "DuplicateHandle");
  return Handle(copy);
}

// One argument as the C runtime of the child splits its command line again.
std::string quoted(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes double only before a quote, which is escaped itself.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

// The UTF-16 form of an argument, in which the three bytes that UTF-8 would give a lone half of a
// surrogate pair (ED A0..BF xx) stand for it, as the program keeps such a half.
std::wstring wide_keeping_surrogates(const std::string& text) {
  std::wstring out;
  std::size_t done = 0;
  for (std::size_t at = 0; at + 2 < text.size(); ++at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (byte(0) != 0xED || (byte(1) & 0xE0) != 0xA0 || (byte(2) & 0xC0) != 0x80) continue;
    out += wide(text.substr(done, at - done));
    out += static_cast<wchar_t>(0xD000 | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
    done = at + 3;
    at += 2;
  }
  return out + wide(text.substr(done));
}

// The command line that starts `program` with `args`.
std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quoted(program);
  for (const auto& argument : args) line += " " + quoted(argument);
  return wide_keeping_surrogates(line);
}

// This process's environment with the variables of `changes` set or (for an empty value)
// removed, as CreateProcessW takes it.
std::wstring environment_block(std::map<std::string, std::string> changes) {
  // The program walks the tests' own trees under wine, which it refuses without this.
  changes.emplace("MORVANTE_UNDER_WINE", "1");
  std::wstring block;
  wchar_t* const current = GetEnvironmentStringsW();
  for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const std::size_t equals = text.find(L'=', 1);  // "=C:=C:\..." begins with one
    bool changed = false;
    for (const auto& [name, value] : changes) changed |= text.substr(0, equals) == wide(name);
    if (!changed) block.append(text).push_back(L'\0');
  }
  FreeEnvironmentStringsW(current);
  for (const auto& [name, value] : changes) {
    if (!value.empty()) block.append(wide(name + "=" + value)).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Reads to the end; `sizes`, where given, gets the size of each read, which is that of one
// message on a message pipe.
std::string read_all(HANDLE from, std::vector<std::size_t>* sizes = nullptr) {
  std::string text;
  std::vector<char> buffer(64 * 1024);  // holds any one write the program makes
  DWORD got = 0;
  while (ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
         got > 0) {
    text.append(buffer.data(), got);
    if (sizes != nullptr) sizes->push_back(got);
  }
  return text;
}

void write_all(HANDLE to, const std::string& text) {
  std::size_t sent = 0;
  DWORD put = 0;
  while (sent < text.size() &&
         WriteFile(to, text.data() + sent, static_cast<DWORD>(text.size() - sent), &put, nullptr)) {
    sent += put;
  }
}

}  // namespace

Result run(const std::vector<std::string>& args, const Options& options) {
  if (options.in_child) throw std::logic_error("Options::in_child needs a POSIX host");
  Pipe in(Pipe::ChildEnd::read);
  Pipe out = options.out_writes ? Pipe::keeping_writes(options.out_pipe_name)
                                : Pipe(Pipe::ChildEnd::write);
  Pipe err(Pipe::ChildEnd::write);

  Handle child_in;
  if (options.input_fd >= 0) {
    child_in = inheritable_copy(reinterpret_cast<HANDLE>(_get_osfhandle(options.input_fd)));
  } else if (!options.input_file.empty()) {
    child_in = inheritable_file(options.input_file, GENERIC_READ, OPEN_EXISTING);
  }
  Handle child_out;
  if (!options.stdout_file.empty()) {
    child_out = inheritable_file(options.stdout_file, GENERIC_WRITE, CREATE_ALWAYS);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in.get() != nullptr ? child_in.get() : in.read.get();
  startup.hStdOutput = options.close_stdout         ? nullptr
                       : child_out.get() != nullptr ? child_out.get()
                                                    : out.write.get();
  startup.hStdError = err.write.get();

  const std::string path = options.program.empty() ? program() : options.program;
  std::wstring command = command_line(path, args);
  std::wstring environment = environment_block(options.environment);
  const std::wstring directory = wide(options.working_directory);

  PROCESS_INFORMATION process{};
  check(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                       environment.data(), directory.empty() ? nullptr : directory.c_str(),
                       &startup, &process),
        "CreateProcess " + path);
  const Handle process_handle(process.hProcess);
  const Handle thread_handle(process.hThread);
  // Only the child holds its ends now, so that each pipe ends when the child does.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  child_in.reset();
  child_out.reset();

  Result result;
  std::thread feeder([&] {
    write_all(in.write.get(), options.input);
    in.write.reset();
  });
  std::thread error_reader([&] { result.err = read_all(err.read.get()); });
  result.out = read_all(out.read.get(), options.out_writes ? &result.out_writes : nullptr);
  feeder.join();
  error_reader.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  check(GetExitCodeProcess(process.hProcess, &status), "GetExitCodeProcess");
  result.status = static_cast<int>(status);
  return result;
}

}  // namespace testing_process

namespace testing_process {

struct InConsole::Handles {
  Pipe in{Pipe::ChildEnd::read};
  Pipe out;
  Pipe err;
  Handle process;
  DWORD id = 0;
  explicit Handles(DWORD pipe_size)
      : out(Pipe::ChildEnd::write, pipe_size), err(Pipe::ChildEnd::write, pipe_size) {}
};

InConsole::InConsole(const std::vector<std::string>& args, unsigned long pipe_size)
    : handles_(std::make_unique<Handles>(pipe_size)) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = handles_->in.read.get();
  startup.hStdOutput = handles_->out.write.get();
  startup.hStdError = handles_->err.write.get();
  std::wstring command = command_line(program(), args);
  std::wstring environment = environment_block({});
  PROCESS_INFORMATION process{};
  check(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                       CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                       &startup, &process),
        "CreateProcess in a console of its own");
  CloseHandle(process.hThread);
  handles_->process = Handle(process.hProcess);
  handles_->id = process.dwProcessId;
  handles_->in.read.reset();
  handles_->out.write.reset();
  handles_->err.write.reset();
}

InConsole::~InConsole() {
  if (WaitForSingleObject(handles_->process.get(), 0) == WAIT_TIMEOUT) {
    TerminateProcess(handles_->process.get(), 1);
    WaitForSingleObject(handles_->process.get(), INFINITE);
  }
}

void InConsole::write_input(const std::string& text) {
  write_all(handles_->in.write.get(), text);
}

unsigned long InConsole::output_waiting() {
  DWORD waiting = 0;
  check(PeekNamedPipe(handles_->out.read.get(), nullptr, 0, nullptr, &waiting, nullptr),
        "PeekNamedPipe");
  return waiting;
}

bool InConsole::send_ctrl_c() {
  // Every process of the console gets the event, this one too once attached: it takes no
  // notice of it (a handler that says it is handled; ignoring Ctrl-C outright would be inherited
  // by the programs it starts later).
  static const bool ignoring = SetConsoleCtrlHandler(
      [](DWORD event) -> BOOL { return event == CTRL_C_EVENT ? TRUE : FALSE; }, TRUE);
  if (!ignoring) return false;
  FreeConsole();
  if (!AttachConsole(handles_->id)) return false;
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  FreeConsole();
  return sent;
}

bool InConsole::send_event(unsigned long event) {
  // The routine through which the system calls a process's handlers, at the same address in
  // every process of the session.
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (routine == nullptr) return false;
  const HANDLE thread =
      CreateRemoteThread(handles_->process.get(), nullptr, 0, routine,
                         reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

bool InConsole::wait_for_exit(int& status) {
  constexpr DWORD kGenerous = 60'000;
  if (WaitForSingleObject(handles_->process.get(), kGenerous) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  check(GetExitCodeProcess(handles_->process.get(), &code), "GetExitCodeProcess");
  status = static_cast<int>(code);
  return true;
}

std::string InConsole::read_output() {
  return read_all(handles_->out.read.get());
}

std::string InConsole::read_errors() {
  return read_all(handles_->err.read.get());
}

}  // namespace testing_process
