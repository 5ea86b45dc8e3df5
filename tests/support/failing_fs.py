#!/usr/bin/python3
"""A small in-memory FUSE file system whose directories fail on demand, for the tests.

    failing_fs.py MOUNT_POINT TREE

TREE is a JSON object: a key names an entry, in listing order; a string value makes a file, an
object a directory. Keys that begin with "!" are not entries but the directory's behaviour:

    "!open": "EIO"       opening the directory fails with that error
    "!list": ["EIO", 2]  the first reading of an open directory delivers ".", ".." and its first
                         2 entries; every later reading of it fails with that error
    "!delay": 0.002      opening the directory takes that many seconds, as on a slow disk
    "!unlink_delay": 0.002  so does each deletion of one of its files, as on a share
    "!wait": "/x/go"     opening the directory waits until the file /x/go exists (on the real file
                         system), as on a server that does not answer
    "!write": "EINTR"    every write to a file of the directory fails with that error
    "!again": true       every reading of the directory hands its entries again, whatever the
                         offset asked for, so that its listing never ends
    "!many": [1000, 80]  1000 more empty files whose names are 80 bytes long and end in ".tmp"

and, at the top level only:

    "!threads": true               serves requests on several threads, so that a directory that
                                   waits holds up only the request that opens it
    "!modes": {"in/a.tmp": "444"}  the permission bits of those files (octal; others have 644)
    "!links": {"out/b": "in/a.tmp"}  makes "out/b" (in an existing directory) another hard link
                                   of the file "in/a.tmp": both names share its text and mode
    "!refuse_read_only": true      deleting a file without its owner's write permission fails
                                   with EACCES, as on an SMB share that keeps read-only files
    "!lost_replies": true          every deletion is carried out and answered ENOENT, as by an
                                   NFS client whose reply was lost and that asked again
    "!room": 400                   a write that would make the text of all files more than 400
                                   bytes fails with EDQUOT, while the free space the file system
                                   tells is plenty, as on a share with a limit of its own; nor
                                   can room be set aside in a file (no fallocate)

Every change of mode is written to standard error as "chmod PATH MODE" (octal). As with libfuse's
high-level interface in general, files are known by path: a file whose last name is gone can no
longer be asked about or changed, also through a descriptor held on it.

Files can be created, written, deleted (also while they are open) and have their mode changed;
nothing else can be changed. Like most FUSE file systems written with libfuse's high-level interface, it gives
listings no inode numbers, so the kernel's number of an entry is not the one its listing
carries. Every opening of a directory is written to standard error as "opendir PATH" before any
fault or wait, and every deletion as "unlinking PATH" when asked and "unlink PATH" once made,
before it is answered. Runs in the foreground until unmounted, and writes "ready" on standard output
once the kernel has connected. Exits with 3 when fusepy cannot be loaded, and with 4 when
mounting fails, with the reason on standard error.
"""

import errno
import json
import os
import stat
import sys
import time

try:
    import fusepy as fuse
except (ImportError, OSError, EnvironmentError) as error:  # fusepy raises on a missing libfuse
    print("failing_fs: fusepy is not available: %s" % error, file=sys.stderr)
    sys.exit(3)


def log(line):
    """Writes a line of the log whole: requests served on several threads log at once, and print()
    writes a line's text and its end apart."""
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def error_number(name):
    return getattr(errno, name)


def many_names(count, length):
    return ["f%07d" % i + "n" * (length - 12) + ".tmp" for i in range(count)]


class File:
    """A file: its text, which writes can change, its permission bits and how many names it has."""

    def __init__(self, data=b"", mode=0o644):
        self.data, self.mode, self.names = data, mode, 1


def with_files(tree):
    """The tree with every file as a File, and its "!many" files."""
    built = {name: (value if name.startswith("!") else
                    with_files(value) if isinstance(value, dict) else File(value.encode()))
             for name, value in tree.items()}
    for name in many_names(*tree.get("!many", [0, 0])):
        built[name] = File()
    return built


class FailingFs(fuse.Operations):
    use_ns = True

    def __init__(self, tree):
        self.root = with_files(tree)
        for path, mode in tree.get("!modes", {}).items():
            self.node(path).mode = int(mode, 8)
        for path, existing in tree.get("!links", {}).items():
            directory, name = self.parent_and_name("/" + path)
            directory[name] = self.node(existing)
            directory[name].names += 1
        self.refuse_read_only = tree.get("!refuse_read_only", False)
        self.lost_replies = tree.get("!lost_replies", False)
        self.room = tree.get("!room")
        self.gone = {}  # kernel's number of a file whose last name went -> the file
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
        return dict(times, st_mode=stat.S_IFREG | node.mode, st_nlink=node.names,
                    st_size=len(node.data))

    def chmod(self, path, mode):
        node = self.node(path)
        if isinstance(node, dict):
            raise fuse.FuseOSError(errno.EPERM)
        node.mode = mode & 0o7777
        log("chmod %s %o" % (path, node.mode))
        return 0

    def opendir(self, path):
        log("opendir %s" % path)
        directory = self.node(path)
        if not isinstance(directory, dict):
            raise fuse.FuseOSError(errno.ENOTDIR)
        time.sleep(directory.get("!delay", 0))
        while "!wait" in directory and not os.path.exists(directory["!wait"]):
            time.sleep(0.01)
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
        if fault is not None and self.readings[fh] > 1:
            raise fuse.FuseOSError(error_number(fault[0]))
        # Each entry carries its type, as on most file systems; entries with offsets make libfuse
        # hand them over one reading at a time, so that the kernel comes back for more and meets
        # the error only then, after these.
        typed = [(name, {"st_mode": stat.S_IFDIR if name in (".", "..") else
                         self.getattr(os.path.join(path, name))["st_mode"]})
                 for name in names]
        if directory.get("!again"):
            return [(name, attributes, offset + 1) for offset, (name, attributes) in enumerate(typed)]
        if fault is None:
            return [(name, attributes, 0) for name, attributes in typed]
        return [(name, attributes, offset + 1)
                for offset, (name, attributes) in enumerate(typed[:2 + fault[1]])]

    def releasedir(self, path, fh):
        self.readings.pop(fh, None)
        return 0

    def read(self, path, size, offset, fh):
        return self.node(path).data[offset:offset + size]

    def parent_and_name(self, path):
        parent, _, name = path.rpartition("/")
        return self.node(parent or "/"), name

    def create(self, path, mode, fi=None):
        directory, name = self.parent_and_name(path)
        if not isinstance(directory, dict):
            raise fuse.FuseOSError(errno.ENOTDIR)
        directory[name] = File()
        return 0

    def open(self, path, flags):
        return 0

    def truncate(self, path, length, fh=None):
        directory, name = self.parent_and_name(path)
        node = directory[name]
        node.data = node.data[:length].ljust(length, b"\0")

    def write(self, path, data, offset, fh):
        directory, name = self.parent_and_name(path)
        if "!write" in directory:
            raise fuse.FuseOSError(error_number(directory["!write"]))
        node = directory[name]
        text = node.data[:offset].ljust(offset, b"\0") + data + node.data[offset + len(data):]
        if self.room is not None and self.used(self.root) - len(node.data) + len(text) > self.room:
            raise fuse.FuseOSError(errno.EDQUOT)
        node.data = text
        return len(data)

    def used(self, directory):
        return sum(self.used(node) if isinstance(node, dict) else len(node.data)
                   for name, node in directory.items() if not name.startswith("!"))

    def statfs(self, path):
        blocks = 1 << 20
        return {"f_bsize": 4096, "f_frsize": 4096, "f_blocks": blocks, "f_bfree": blocks,
                "f_bavail": blocks, "f_files": blocks, "f_ffree": blocks, "f_namemax": 255}

    def unlink(self, path):
        directory, name = self.parent_and_name(path)
        log("unlinking %s" % path)
        time.sleep(directory.get("!unlink_delay", 0))
        node = directory.get(name)
        if not isinstance(node, File):
            raise fuse.FuseOSError(errno.EISDIR if name in directory else errno.ENOENT)
        if self.refuse_read_only and node.mode & 0o200 == 0:
            raise fuse.FuseOSError(errno.EACCES)
        node.names -= 1
        del directory[name]
        log("unlink %s" % path)
        if self.lost_replies:
            raise fuse.FuseOSError(errno.ENOENT)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tree = json.loads(sys.argv[2])
    try:
        fuse.FUSE(FailingFs(tree), sys.argv[1], foreground=True,
                  nothreads=not tree.get("!threads", False), fsname="failing_fs",
                  hard_remove=True)
    except RuntimeError as error:
        print("failing_fs: mounting failed: %s" % error, file=sys.stderr)
        return 4
    return 0


if __name__ == "__main__":
    sys.exit(main())
