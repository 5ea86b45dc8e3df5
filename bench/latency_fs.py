#!/usr/bin/python3
"""A FUSE pass-through that makes a local tree behave like one on a network share, for bench/run.

    latency_fs.py [--latency-ms MS] SOURCE MOUNT_POINT

Shows SOURCE at MOUNT_POINT, read-only, and waits MS milliseconds (default 2) before answering
each opening of a directory and each reading of its entries, as a server a round trip away would:
the listing is what waits on a network share, while the names it gave are looked up from the
kernel's and the server's caches. A listing is read whole at its first reading, and libfuse hands
it to the kernel in as many pieces as it takes, so a directory waits twice. Requests are served on several threads, so that listings asked
for at the same time wait side by side, as they do on a server. Listings carry each entry's type
and inode number, as a network file system's do, so that a walk can tell the directories without
asking for each entry's status. Runs in the foreground until unmounted (fusermount -u); exits with
3 when fusepy cannot be loaded and with 4 when mounting fails.
"""

import argparse
import errno
import os
import stat
import sys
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


class LatencyFs(fuse.Operations):
    use_ns = True

    def __init__(self, source, latency):
        self.source = source
        self.latency = latency

    def real(self, path):
        return self.source + path

    def getattr(self, path, fh=None):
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
        time.sleep(self.latency)
        try:
            return os.open(self.real(path), os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError as error:
            raise fuse.FuseOSError(error.errno)

    def readdir(self, path, fh):
        # libfuse asks once per opening and hands the listing to the kernel in as many readings
        # as it takes, as a server sends a small directory in one answer.
        time.sleep(self.latency)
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

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        return {key: getattr(st, key) for key in (
            "f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree",
            "f_favail", "f_flag", "f_namemax")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--latency-ms", type=float, default=2.0,
                        help="the wait before each directory opening and reading (default 2)")
    parser.add_argument("source")
    parser.add_argument("mount_point")
    args = parser.parse_args()
    source = os.path.realpath(args.source)
    try:
        fuse.FUSE(LatencyFs(source, args.latency_ms / 1000), args.mount_point, foreground=True,
                  nothreads=False, ro=True, use_ino=True, fsname="latency_fs")
    except RuntimeError as error:
        print("latency_fs: mounting failed: %s" % error, file=sys.stderr)
        return 4
    return 0


if __name__ == "__main__":
    sys.exit(main())
