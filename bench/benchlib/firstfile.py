"""The time from a client's start to the first file written into its destination, seen the same
way for every client: with inotify on the destination's folders.

A file counts once it stands under its final name, complete: renamed into place (IN_MOVED_TO,
how rsync and kestrune-sync finish a file written under a temporary name) or closed after writing
under its own name (IN_CLOSE_WRITE). Names starting with "." are left out: rsync's temporary
files (".name.XXXXXX"), kestrune-sync's work folder .kestrune, and nothing of the data sets. Each
folder that appears gets a watch of its own and is then looked into, so a file that arrived
before the watch is found too (at the time it is found, a little late rather than missed). For
uploads the destination is the server's folder on this machine, watched the same way.

Should the kernel's event queue overflow, or a watch be refused (fs.inotify.max_user_watches),
the watcher looks through the whole destination instead, every 20 ms, until it finds a file.
"""

import ctypes
import errno
import os
import select
import struct
import threading
import time

IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080
IN_CREATE = 0x00000100
IN_Q_OVERFLOW = 0x00004000
IN_ONLYDIR = 0x01000000
IN_ISDIR = 0x40000000
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000
_MASK = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR
_EVENT = struct.Struct("iIII")

_libc = ctypes.CDLL(None, use_errno=True)
_libc.inotify_add_watch.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32)


def _visible(name):
    return not name.startswith(".")


class FirstFileWatch:
    """Watches ROOT (an existing, empty folder) from begin() to end(); `seconds` is then the time
    from begin's START (a time.perf_counter() value) to the first file, or None."""

    def __init__(self, root):
        self.root = root
        self.seconds = None
        self.how = "inotify"
        self._fd = -1
        self._paths = {}
        self._started = None
        self._stop = threading.Event()
        self._thread = None

    def begin(self, started):
        self._started = started
        self._fd = _libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self._fd < 0 or not self._watch(self.root):
            self.how = "scan"
        self._thread = threading.Thread(target=self._loop, name="first-file", daemon=True)
        self._thread.start()

    def end(self):
        self._stop.set()
        if self._thread:
            self._thread.join()
        if self._fd >= 0:
            os.close(self._fd)  # removes every watch
            self._fd = -1
        return self.seconds

    def _found(self):
        if self.seconds is None:
            self.seconds = time.perf_counter() - self._started

    def _watch(self, path):
        """Adds a watch on folder PATH; False when the kernel refuses one."""
        wd = _libc.inotify_add_watch(self._fd, os.fsencode(path), _MASK)
        if wd < 0:
            error = ctypes.get_errno()
            return error in (errno.ENOENT, errno.ENOTDIR)  # gone again: nothing to watch there
        self._paths[wd] = path
        return True

    def _look_into(self, path, watch):
        """Whether folder PATH holds a file by now; with WATCH, watches each folder below it first
        (then looks, so nothing slips between the two)."""
        pending = [path]
        while pending:
            folder = pending.pop()
            if watch and self.how == "inotify" and not self._watch(folder):
                self.how = "scan"
            try:
                with os.scandir(folder) as listing:
                    for entry in listing:
                        if not _visible(entry.name):
                            continue
                        if entry.is_dir(follow_symlinks=False):
                            pending.append(entry.path)
                        elif entry.is_file(follow_symlinks=False):
                            return True
            except (FileNotFoundError, NotADirectoryError):
                pass
        return False

    def _loop(self):
        while not self._stop.is_set() and self.seconds is None:
            if self.how == "scan":
                if self._look_into(self.root, watch=False):
                    self._found()
                else:
                    self._stop.wait(0.02)
                continue
            ready, _, _ = select.select([self._fd], [], [], 0.05)
            if ready:
                self._read_events()

    def _read_events(self):
        try:
            buffer = os.read(self._fd, 1 << 16)
        except BlockingIOError:
            return
        offset = 0
        while offset < len(buffer) and self.seconds is None:
            wd, mask, _, length = _EVENT.unpack_from(buffer, offset)
            offset += _EVENT.size
            name = buffer[offset:offset + length].rstrip(b"\0").decode("utf-8", "surrogateescape")
            offset += length
            if mask & IN_Q_OVERFLOW:
                self.how = "scan"
                return
            folder = self._paths.get(wd)
            if folder is None or not _visible(name):
                continue
            if mask & IN_ISDIR:
                if mask & (IN_CREATE | IN_MOVED_TO) and self._look_into(os.path.join(folder, name), watch=True):
                    self._found()
            elif mask & (IN_CLOSE_WRITE | IN_MOVED_TO):
                self._found()
