#!/usr/bin/python3
"""A small in-memory FUSE file system whose directories fail on demand, for the tests.

    failing_fs.py MOUNT_POINT TREE

TREE is a JSON object: a key names an entry, in listing order; a string value makes a file, an
object a directory. Two keys of a directory object are not entries but its faults:

    "!open": "EIO"       opening the directory fails with that error
    "!list": ["EIO", 2]  the first reading of an open directory delivers ".", ".." and its first
                         2 entries; every later reading of it fails with that error

Files can be deleted; nothing else can be changed. Runs in the foreground until unmounted, and
writes "ready" on standard output once the kernel has connected. Exits with 3 when fusepy cannot
be loaded, and with 4 when mounting fails, with the reason on standard error.
"""

import errno
import json
import stat
import sys
import time

try:
    import fusepy as fuse
except (ImportError, OSError, EnvironmentError) as error:  # fusepy raises on a missing libfuse
    print("failing_fs: fusepy is not available: %s" % error, file=sys.stderr)
    sys.exit(3)


def error_number(name):
    return getattr(errno, name)


class FailingFs(fuse.Operations):
    use_ns = True

    def __init__(self, tree):
        self.root = tree
        self.readings = {}  # open directory handle -> how many times it was read
        self.next_handle = 1
        self.now = time.time_ns()

    def node(self, path):
        node = self.root
        for part in path.strip("/").split("/") if path != "/" else []:
            if not isinstance(node, dict) or part not in node or part.startswith("!"):
                raise fuse.FuseOSError(errno.ENOENT)
            node = node[part]
        return node

    @staticmethod
    def entries(directory):
        return [name for name in directory if not name.startswith("!")]

    def init(self, path):
        print("ready", flush=True)

    def getattr(self, path, fh=None):
        node = self.node(path)
        times = {"st_atime": self.now, "st_mtime": self.now, "st_ctime": self.now}
        if isinstance(node, dict):
            return dict(times, st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        return dict(times, st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=len(node))

    def opendir(self, path):
        directory = self.node(path)
        if not isinstance(directory, dict):
            raise fuse.FuseOSError(errno.ENOTDIR)
        if "!open" in directory:
            raise fuse.FuseOSError(error_number(directory["!open"]))
        handle = self.next_handle
        self.next_handle += 1
        self.readings[handle] = 0
        return handle

    def readdir(self, path, fh):
        directory = self.node(path)
        names = [".", ".."] + self.entries(directory)
        fault = directory.get("!list")
        self.readings[fh] += 1
        if fault is None:
            return names
        if self.readings[fh] > 1:
            raise fuse.FuseOSError(error_number(fault[0]))
        # Entries with offsets make libfuse hand them over one reading at a time, so that the
        # kernel comes back for more and meets the error only then, after these.
        return [(name, None, offset + 1) for offset, name in enumerate(names[:2 + fault[1]])]

    def releasedir(self, path, fh):
        self.readings.pop(fh, None)
        return 0

    def read(self, path, size, offset, fh):
        return self.node(path).encode()[offset:offset + size]

    def unlink(self, path):
        parent, _, name = path.rpartition("/")
        directory = self.node(parent or "/")
        if not isinstance(directory.get(name), str):
            raise fuse.FuseOSError(errno.EISDIR if name in directory else errno.ENOENT)
        del directory[name]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tree = json.loads(sys.argv[2])
    try:
        fuse.FUSE(FailingFs(tree), sys.argv[1], foreground=True, nothreads=True,
                  fsname="failing_fs")
    except RuntimeError as error:
        print("failing_fs: mounting failed: %s" % error, file=sys.stderr)
        return 4
    return 0


if __name__ == "__main__":
    sys.exit(main())
