#!/usr/bin/python3
"""A FUSE pass-through that makes a local tree behave like one on a network share, for bench/run.

    latency_fs.py [--latency-ms MS] [--wait OP[=MS],...] [--writable] [--no-cache]
                  SOURCE MOUNT_POINT

Shows SOURCE at MOUNT_POINT and waits before answering the requests named by --wait, MS
milliseconds each (--latency-ms, default 2, or the MS given with the request), as a server a
round trip away would. The requests: opendir and readdir (a directory's opening and the reading
of its entries), getattr (asked by the kernel for every lookup of a name it does not hold and for
every status query), unlink and chmod. By default only opendir and readdir wait: the listing is
what waits on a network share, while the names it gave are looked up from the kernel's and the
server's caches. A listing is read whole at its first reading, and libfuse hands it to the kernel
in as many pieces as it takes, so a directory waits twice. Requests are served on several threads,
so that requests made at the same time wait side by side, as they do on a server. Listings carry
each entry's type and inode number, as a network file system's do, so that a walk can tell the
directories without asking for each entry's status.

Read-only unless --writable, which serves unlink and chmod too (files are never written). With
--no-cache the kernel keeps no name or status between requests, so that every lookup is a
request (and waits, when getattr does), whichever walk came before. Runs in the foreground until
unmounted (fusermount -u); exits with 3 when fusepy cannot be loaded and with 4 when mounting
fails.
"""

import argparse
import errno
import os
import stat
import sys
import threading
import time

try:
    import fusepy as fuse
except (ImportError, OSError, EnvironmentError) as error:  # fusepy raises on a missing libfuse
    print("latency_fs: fusepy is not available: %s" % error, file=sys.stderr)
    sys.exit(3)


def entry_mode(entry):
    """The type bits of a listed entry, from the listing's own type where it has one."""
    if entry.is_dir(follow_symlinks=False):
        return stat.S_IFDIR
    if entry.is_symlink():
        return stat.S_IFLNK
    if entry.is_file(follow_symlinks=False):
        return stat.S_IFREG
    return stat.S_IFMT(entry.stat(follow_symlinks=False).st_mode)


WAITING_REQUESTS = ("opendir", "readdir", "getattr", "unlink", "chmod")


class LatencyFs(fuse.Operations):
    use_ns = True

    def __init__(self, source, waits):
        self.source = source
        self.waits = waits  # seconds, by request; a request not there does not wait
        # libfuse answers a chmod with the file's new status, which it asks for by a getattr in
        # the same thread: part of the chmod's round trip, which has waited already. By thread
        # id, since ctypes gives each call from libfuse's threads a new Python thread state.
        self.answering_chmod = {}

    def real(self, path):
        return self.source + path

    def wait(self, request):
        seconds = self.waits.get(request)
        if seconds:
            time.sleep(seconds)

    def getattr(self, path, fh=None):
        if self.answering_chmod.pop(threading.get_ident(), None) != path:
            self.wait("getattr")
        try:
            st = os.lstat(self.real(path))
        except OSError as error:
            raise fuse.FuseOSError(error.errno)
        attributes = {key: getattr(st, key) for key in (
            "st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks")}
        attributes.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns,
                          st_ctime=st.st_ctime_ns)
        return attributes

    def readlink(self, path):
        return os.readlink(self.real(path))

    def opendir(self, path):
        self.wait("opendir")
        try:
            return os.open(self.real(path), os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError as error:
            raise fuse.FuseOSError(error.errno)

    def readdir(self, path, fh):
        # libfuse asks once per opening and hands the listing to the kernel in as many readings
        # as it takes, as a server sends a small directory in one answer.
        self.wait("readdir")
        try:
            with os.scandir(fh) as entries:
                listed = [(entry.name, {"st_mode": entry_mode(entry), "st_ino": entry.inode()}, 0)
                          for entry in entries]
        except OSError as error:
            raise fuse.FuseOSError(error.errno)
        return [(".", {"st_mode": stat.S_IFDIR}, 0), ("..", {"st_mode": stat.S_IFDIR}, 0),
                *listed]

    def releasedir(self, path, fh):
        os.close(fh)
        return 0

    def open(self, path, flags):
        if flags & os.O_ACCMODE != os.O_RDONLY:
            raise fuse.FuseOSError(errno.EROFS)
        try:
            return os.open(self.real(path), os.O_RDONLY | os.O_NOFOLLOW)
        except OSError as error:
            raise fuse.FuseOSError(error.errno)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0

    def unlink(self, path):
        self.wait("unlink")
        try:
            os.unlink(self.real(path))
        except OSError as error:
            raise fuse.FuseOSError(error.errno)
        return 0

    def chmod(self, path, mode):
        self.wait("chmod")
        try:
            os.chmod(self.real(path), stat.S_IMODE(mode), follow_symlinks=False)
        except NotImplementedError:  # a link, whose mode Linux cannot change
            raise fuse.FuseOSError(errno.EOPNOTSUPP)
        except OSError as error:
            raise fuse.FuseOSError(error.errno)
        self.answering_chmod[threading.get_ident()] = path
        return 0

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        return {key: getattr(st, key) for key in (
            "f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree",
            "f_favail", "f_flag", "f_namemax")}


def wait_list(text, latency_ms):
    """{request: seconds} from "opendir,readdir=1.5,...", the plain names waiting latency_ms."""
    waits = {}
    for item in filter(None, text.split(",")):
        request, _, ms = item.partition("=")
        if request not in WAITING_REQUESTS:
            raise argparse.ArgumentTypeError(
                f"no such request {request!r}: one of {', '.join(WAITING_REQUESTS)}")
        waits[request] = (float(ms) if ms else latency_ms) / 1000
    return waits


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--latency-ms", type=float, default=2.0,
                        help="the wait of each request in --wait that names none (default 2)")
    parser.add_argument("--wait", default="opendir,readdir", metavar="OP[=MS],...",
                        help="the requests that wait: %s (default %%(default)s)"
                        % ", ".join(WAITING_REQUESTS))
    parser.add_argument("--writable", action="store_true", help="serve unlink and chmod")
    parser.add_argument("--no-cache", action="store_true",
                        help="the kernel keeps no names or status: every lookup is a request")
    parser.add_argument("source")
    parser.add_argument("mount_point")
    args = parser.parse_args()
    try:
        waits = wait_list(args.wait, args.latency_ms)
    except argparse.ArgumentTypeError as error:
        parser.error(str(error))
    source = os.path.realpath(args.source)
    options = dict(ro=not args.writable, use_ino=True, fsname="latency_fs")
    if args.no_cache:
        options.update(entry_timeout=0, negative_timeout=0, attr_timeout=0)
    try:
        fuse.FUSE(LatencyFs(source, waits), args.mount_point, foreground=True, nothreads=False,
                  **options)
    except RuntimeError as error:
        print("latency_fs: mounting failed: %s" % error, file=sys.stderr)
        return 4
    return 0


if __name__ == "__main__":
    sys.exit(main())
