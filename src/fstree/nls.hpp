// The national case tables that the walk uses to lower names read from upper-case file systems.
#pragma once

#include <atomic>

#include "host/file_system.hpp"

namespace fstree {

// Indexed by byte value: each byte's lower-case partner, and each byte's upper-case form, under
// the user's locale. Built once per run, on first use, by _nls_init; _nls_init_flag says so.
extern unsigned char _nls_tolower_tab[256];
extern unsigned char _nls_toupper_tab[256];
extern std::atomic<bool> _nls_init_flag;

// Builds both tables from the host's upper-casing. Where several bytes share one upper-case form
// the highest of them becomes its lower-case partner; A-Z always lower to a-z.
void _nls_init(host::FileSystem& host);

// Lowers `count` bytes in place through _nls_tolower_tab, building it first if need be.
void nls_lower(host::FileSystem& host, char* bytes, std::size_t count);

}  // namespace fstree
