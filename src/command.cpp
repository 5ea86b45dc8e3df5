#include "command.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cleaner.hpp"
#include "console.hpp"
#include "dialogue.hpp"
#include "fstree/ftw.hpp"
#include "messages.hpp"
#include "unchanging.hpp"

namespace command {
namespace {

constexpr const char* kDefaultStartPath = "c:/";
constexpr int kDepth = 10;

// The names that open each command's own messages.
constexpr std::string_view kRun = "morvante";
constexpr std::string_view kPreview = "morvante-preview";

// The screen is printed piece by piece, one print per line, as each reaches a terminal at once.
// `full_path`: what the start path names where the path alone does not show it, or "".
void print_warning_screen(console::Output& out, std::string_view start_path,
                          std::string_view full_path) {
  for (int i = 0; i < 15; ++i) out.print("\n");
  out.print("MORVANTE " MORVANTE_VERSION "\n");
  out.print("Address comments or suggestions to  " MORVANTE_CONTACT "\n\n");
  out.print("WARNING:    This program will delete ALL files which match the following\n");
  out.print("            pattern masks from the drive and path specified, including files\n");
  out.print("            marked as READ-ONLY and all files in subordinate directories!\n\n");
  if (full_path.empty()) {
    out.print({"Drive/Path: ", console::path(start_path), "\n"});
  } else {
    out.print({"Drive/Path: ", console::path(start_path), " (", console::path(full_path), ")\n"});
  }
  // Every mask the program deletes by is named here, *.old too, last: a user who trusts the screen
  // must not lose a file it did not name.
  out.print("Files:      *.chk\t*.fix\t*.syd\t*.tmp\t*.??_\t*.~??\t~*.*\t*.old\n\n");
  out.print("Do you wish to proceed?  Type 'yes' or 'no' and press ENTER:\a ");
}

// The report of a failed walk: the start path, ": " and the message, or the message alone when
// the start path is empty.
void print_error_report(console::Output& err, std::string_view start_path, int code) {
  const std::string message = messages::message(code);
  if (start_path.empty()) {
    err.print({message, "\n"});
  } else {
    err.print({console::path(start_path), ": ", message, "\n"});
  }
}

// Ctrl-C typed on a terminal makes it throw away the output queued for the screen, report lines
// included: while the walk runs, a terminal that shows them keeps it, and it is put back as it was
// on every way out.
class KeptTerminals {
 public:
  explicit KeptTerminals(host::Streams& streams) : streams_(streams) {}
  KeptTerminals(const KeptTerminals&) = delete;
  KeptTerminals& operator=(const KeptTerminals&) = delete;
  ~KeptTerminals() { restore(); }

  void keep() {
    if (streams_.is_terminal(host::kStdout) || streams_.is_terminal(host::kStderr)) {
      streams_.keep_terminal_output();
      kept_ = true;
    }
  }
  void restore() {
    if (std::exchange(kept_, false)) streams_.restore_terminals();
  }

 private:
  host::Streams& streams_;
  bool kept_ = false;
};

// Standard output that cannot be written loses report lines, so it is a failure of the run. A
// signal noted at any time after "yes", during the last write included, ends the process by
// that signal once the report is out, and the terminals are as they were.
int finish(host::Process& process, console::Output& out, console::Output& err, int status,
           KeptTerminals* terminals = nullptr, std::string_view program = kRun) {
  if (out.flush() != 0) {
    err.print({program, ": standard output: ", messages::message(out.error_code()), "\n"});
    status = 1;
  }
  if (terminals != nullptr) terminals->restore();
  if (const int signal = process.caught_signal(); signal != 0) process.end_by_signal(signal);
  return status;
}

// While it lives, the host may write out what `out` holds from another thread, at a signal or an
// event, so that every deletion made is named while the walk waits where nothing cuts it short.
class WriteOutAtSignal {
 public:
  // `walker`: whose lines of deletions made beside the walk go out first.
  WriteOutAtSignal(host::Process& process, console::Output& out, cleaner::Walker& walker)
      : process_(process) {
    process_.write_out_at_signal([&out, &walker] {
      walker.write_out();
      out.flush();
    });
  }
  ~WriteOutAtSignal() { process_.write_out_at_signal({}); }
  WriteOutAtSignal(const WriteOutAtSignal&) = delete;
  WriteOutAtSignal& operator=(const WriteOutAtSignal&) = delete;

 private:
  host::Process& process_;
};

// What both commands do before they show anything: a host that cannot keep the walk inside the
// tree says why, and the arguments are had. Returns the start path, or nullptr after the message.
const char* start_path_of(int argc, const char* const* argv, host::Process& process,
                          console::Output& err, std::string_view program) {
  if (const std::string_view refusal = process.walk_refusal(); !refusal.empty()) {
    err.print({refusal, "\n"});
    return nullptr;
  }
  if (process.arguments(argc, argv) != 0) {
    err.print({program, ": command line: ", messages::message(host::error_code), "\n"});
    return nullptr;
  }
  return argc > 1 ? argv[1] : kDefaultStartPath;
}

// The walk of a run, or of a preview over a file system that changes nothing, and the end of
// either: one walk, one cleaning step, one error report, so that a preview names what a run
// tries. `terminals`: kept while the walk runs, where it is given.
int walk_tree(const host::System& host, const char* start_path, console::Output& out,
              console::Output& err, cleaner::Walker::Action action, KeptTerminals* terminals,
              std::string_view program) {
  // The files that receive the report are never deleted; one that cannot be recognised could be.
  std::vector<cleaner::Walker::FileIdentity> kept;
  if (int stream = host::kStdout;
      cleaner::output_files(host.streams, host.files, start_path, kept, stream) != 0) {
    err.print({program, ": ", stream == host::kStdout ? "standard output" : "standard error", ": ",
               messages::message(host::error_code), "\n"});
    return finish(host.process, out, err, 1, nullptr, program);
  }

  cleaner::Walker walker(host.files, host.process, out, std::move(kept), action,
                         {.threads = &host.threads});
  fstree::WalkOptions options;
  options.filter = cleaner::may_be_cleaned;
  options.give_back = [&walker] { return walker.give_back(); };
  options.close_timed = [&walker](std::chrono::nanoseconds took) { walker.close_took(took); };
  std::optional<WriteOutAtSignal> write_out_at_signal;
  if (action == cleaner::Walker::Action::remove)
    write_out_at_signal.emplace(host.process, out, walker);
  if (terminals != nullptr) terminals->keep();
  int result =
      fstree::ftw(start_path, walker, kDepth, {host.files, host.threads, host.process}, options);
  // The deletions under way are named before anything else is said.
  if (const int finished = walker.finish(); finished != 0 && result == 0) result = finished;
  if (result == -1) print_error_report(err, start_path, host::error_code);
  return finish(host.process, out, err, result == 0 ? 0 : 1, terminals, program);
}

}  // namespace

int run(int argc, const char* const* argv, const host::System& host) {
  host::Process& process = host.process;
  process.make_refused_writes_fail();
  console::Output out = console::Output::standard_output(host.streams, process);
  console::Output err = console::Output::standard_error(host.streams, process);
  console::Input in(host.streams);
  const char* const start_path = start_path_of(argc, argv, process, err, kRun);
  if (start_path == nullptr) return 1;
  // A start path that the host resolves against something the user does not see is shown with
  // what it resolves to, so that "yes" answers for the directory that will be walked. Where that
  // cannot be told, the path is shown as typed, as the walk will take it.
  std::string full_path;
  if (host.files.implied_full_path(start_path, full_path) != 0) full_path.clear();

  print_warning_screen(out, start_path, full_path);
  if (dialogue::ask(in) != dialogue::Answer::yes) {
    // No answer at all is taken as "no": nothing is touched without a "yes".
    out.print("Program aborted\n");
    return finish(process, out, err, 1);
  }

  process.catch_signals();
  out.print("\n\n");
  // Written out now, although the buffer is not full: standard output that cannot be written
  // must stop the run before the first file is deleted without its report line.
  if (out.flush() != 0) return finish(process, out, err, 1);
  // From here on every line that standard output does not take goes to standard error, so that
  // no deletion goes unreported.
  out.send_unwritten_to(err);

  KeptTerminals terminals(host.streams);
  return walk_tree(host, start_path, out, err, cleaner::Walker::Action::remove, &terminals, kRun);
}

// Nothing to ask, to hold or to put back: the preview changes nothing, so a signal may end it
// where it is, and what it had not written yet names nothing done.
int preview(int argc, const char* const* argv, const host::System& host) {
  host::Process& process = host.process;
  process.make_refused_writes_fail();
  console::Output out = console::Output::standard_output(host.streams, process);
  console::Output err = console::Output::standard_error(host.streams, process);
  const char* const start_path = start_path_of(argc, argv, process, err, kPreview);
  if (start_path == nullptr) return 1;
  // Only this face of the file system is handed on: nothing below can change the tree.
  unchanging::FileSystem files(host.files);
  const host::System unchanged{files, host.streams, host.threads, process};
  return walk_tree(unchanged, start_path, out, err, cleaner::Walker::Action::name, nullptr,
                   kPreview);
}

}  // namespace command
