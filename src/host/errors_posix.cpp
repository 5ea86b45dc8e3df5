// The POSIX host's error numbers in the numbering of the message table.
//
// What may go in this file: see errors_posix.hpp.
#include "host/errors_posix.hpp"

#include <cerrno>

#include "host/errors.hpp"

namespace host::posix {

// Goes by errno name because the numbers differ between hosts: on Linux ENAMETOOLONG is 36, which
// in the table stands for EINPROGRESS, and becomes 38 here. Case labels must differ in value, so a
// name that the host defines as an alias of a listed one, as EWOULDBLOCK is of EAGAIN on Linux,
// cannot have a case of its own.
int table_code(int host_number) {
  switch (host_number) {
    case EPERM:
      return 1;
    case ENOENT:
      return 2;
    case ESRCH:
      return 3;
    case EINTR:
      return 4;
    case EIO:
      return 5;
    case ENXIO:
      return 6;
    case E2BIG:
      return 7;
    case ENOEXEC:
      return 8;
    case EBADF:
      return 9;
    case ECHILD:
      return 10;
    case EAGAIN:
      return 11;
    case ENOMEM:
      return 12;
    case EACCES:
      return 13;
    case EFAULT:
      return 14;
    case ENOLCK:
      return 15;
    case EBUSY:
      return 16;
    case EEXIST:
      return 17;
    case EXDEV:
      return 18;
    case ENODEV:
      return 19;
    case ENOTDIR:
      return 20;
    case EISDIR:
      return 21;
    case EINVAL:
      return 22;
    case ENFILE:
      return 23;
    case EMFILE:
      return 24;
    case ENOTTY:
      return 25;
    case EDEADLK:
      return 26;
    case EFBIG:
      return 27;
    case ENOSPC:
      return 28;
    case ESPIPE:
      return 29;
    case EROFS:
      return 30;
    case EMLINK:
      return 31;
    case EPIPE:
      return 32;
    case EDOM:
      return 33;
    case ERANGE:
      return 34;
    case ENOTEMPTY:
      return 35;
    case EINPROGRESS:
      return 36;
    case ENOSYS:
      return 37;
    case ENAMETOOLONG:
      return 38;
    case EDESTADDRREQ:
      return 39;
    case EMSGSIZE:
      return 40;
    case EPROTOTYPE:
      return 41;
    case ENOPROTOOPT:
      return 42;
    case EPROTONOSUPPORT:
      return 43;
    case ESOCKTNOSUPPORT:
      return 44;
    case EOPNOTSUPP:
      return 45;
    case EPFNOSUPPORT:
      return 46;
    case EAFNOSUPPORT:
      return 47;
    case EADDRINUSE:
      return 48;
    case EADDRNOTAVAIL:
      return 49;
    case ENETDOWN:
      return 50;
    case ENETUNREACH:
      return 51;
    case ENETRESET:
      return 52;
    case ECONNABORTED:
      return 53;
    case ECONNRESET:
      return 54;
    case ENOBUFS:
      return 55;
    case EISCONN:
      return 56;
    case ENOTCONN:
      return 57;
    case ESHUTDOWN:
      return 58;
    case ETOOMANYREFS:
      return 59;
    case ETIMEDOUT:
      return 60;
    case ECONNREFUSED:
      return 61;
    case ELOOP:
      return 62;
    case ENOTSOCK:
      return 63;
    case EHOSTDOWN:
      return 64;
    case EHOSTUNREACH:
      return 65;
    case EALREADY:
      return 66;
    default:
      // ETXTBSY, 26 on Linux, has no case above. Returned as it is, it would read as the table's
      // 26, a deadlock; offset, it becomes 65536 + 26 = 65562. An errno of 0 ends here too and
      // gives 65536, not 0.
      return err::unknown_host_error(host_number);
  }
}

// To be called straight after the failed call: a library call in between, even a close() while
// cleaning up, may overwrite errno and so change the reason that is reported.
int fail_with_errno() {
  return fail(table_code(errno));
}

}  // namespace host::posix
