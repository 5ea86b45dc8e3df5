// The process of the POSIX host: its signals and its environment's locale.
//
// What may go in this file and in process_posix.cpp: the signals the program catches, their
// handler and what it notes, the thread that writes out the held lines at a signal, the end of
// the process by a signal, and the locale that the environment names; and what the other parts
// of the POSIX host read of these (a write after a signal waits less, a new thread keeps the
// caught signals unblocked). No files, no streams.
#pragma once

#include <locale.h>
#include <signal.h>

namespace host::posix {

// The first signal noted since catch_signals(), or 0; read by any thread.
int first_signal();
// How many signals have been noted since catch_signals().
unsigned long signals_noted();
// The signals that catch_signals() caught (none before): they cut waits short, and every thread
// keeps them unblocked so that one sent to it alone is passed on to the walking thread.
const sigset_t& caught_signals();

// The LC_CTYPE locale that the environment names, loaded only when first needed (a listing of a
// "FAT" or "CDFS" directory, a path shown on a terminal): loading it costs more than a walk of a
// small tree. The program's own global locale stays "C". nullptr where it cannot be had.
locale_t user_locale();

}  // namespace host::posix
