#include "fstree/nls.hpp"

#include <mutex>

namespace fstree {

unsigned char _nls_tolower_tab[256];
unsigned char _nls_toupper_tab[256];
std::atomic<bool> _nls_init_flag = false;

void _nls_init(host::FileSystem& host) {
  for (int i = 0; i < 256; ++i) {
    _nls_toupper_tab[i] = static_cast<unsigned char>(i);
    _nls_tolower_tab[i] = static_cast<unsigned char>(i);
  }
  host.upper_case(_nls_toupper_tab, sizeof _nls_toupper_tab);
  // Rising order, so that of several bytes with one upper-case form the highest is kept.
  for (int i = 0; i < 256; ++i) {
    const unsigned char upper = _nls_toupper_tab[i];
    if (upper != i) _nls_tolower_tab[upper] = static_cast<unsigned char>(i);
  }
  // A locale may map some other byte onto an ASCII capital; those must still lower to ASCII.
  for (int c = 'A'; c <= 'Z'; ++c) _nls_tolower_tab[c] = static_cast<unsigned char>(c + 32);
  _nls_init_flag = true;
}

void nls_lower(host::FileSystem& host, char* bytes, std::size_t count) {
  // Listings may be read on several threads at once; the tables are built by one of them.
  if (!_nls_init_flag) {
    static std::mutex building;
    const std::lock_guard lock(building);
    if (!_nls_init_flag) _nls_init(host);
  }
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<char>(_nls_tolower_tab[static_cast<unsigned char>(bytes[i])]);
  }
}

}  // namespace fstree
