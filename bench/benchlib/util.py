"""Small helpers shared by the benchmark modules: commands, processes, units, trees."""

import ctypes
import os
import signal
import socket
import subprocess
import sys
import time

_PR_SET_PDEATHSIG = 1


def say(text):
    """Progress for the person watching; the table itself goes to standard output."""
    print(text, file=sys.stderr, flush=True)


def run(argv, **kwargs):
    """Runs a helper command (not a measured one) and fails loudly when it fails."""
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}): {result.stdout}{result.stderr}")
    return result.stdout


def die_with_parent():
    """preexec_fn for servers: no daemon outlives a harness that was killed."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def stop_group(process, grace=2.0):
    """Stops a server started with start_new_session=True: its whole process group, by its id."""
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def free_loopback_port():
    """A port nobody listens on right now; another process may take it first, callers retry."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def answers_with(port, greeting, timeout=2.0):
    """Whether a server on 127.0.0.1:PORT speaks first with GREETING (bytes)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
            received = b""
            while len(received) < len(greeting):
                chunk = connection.recv(64)
                if not chunk:
                    return False
                received += chunk
            return received.startswith(greeting)
    except OSError:
        return False


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def remove_tree(path):
    if os.path.lexists(path):
        run(["rm", "-rf", "--one-file-system", path])


def link_tree(source, destination):
    """A copy of SOURCE whose files are hard links: cheap, and safe for runs that only skip or
    unlink files (both clients write changed files to a temporary name and rename)."""
    remove_tree(destination)
    run(["cp", "-al", source, destination])


def copy_tree(source, destination):
    remove_tree(destination)
    run(["cp", "-a", source, destination])


def human_bytes(count):
    if count is None:
        return "–"
    value = float(count)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if value < 1024 or unit == "TiB":
            return f"{value:.0f} {unit}" if unit == "B" else f"{value:.3g} {unit}"
        value /= 1024
    return f"{count} B"


def human_seconds(seconds):
    if seconds is None:
        return "–"
    if seconds >= 100:
        return f"{seconds:.0f} s"
    return f"{seconds:.3g} s"


def median(values):
    ordered = sorted(values)
    if not ordered:
        return None
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


def tree_snapshot(root, ignore_top=(".kestrune",)):
    """relative name -> (type, size, mtime seconds, link target) for everything below ROOT."""
    entries = {}
    pending = [("", root)]
    while pending:
        relative, path = pending.pop()
        with os.scandir(path) as listing:
            for entry in listing:
                if not relative and entry.name in ignore_top:
                    continue
                name = f"{relative}/{entry.name}" if relative else entry.name
                info = entry.stat(follow_symlinks=False)
                if entry.is_symlink():
                    entries[name] = ("l", 0, 0, os.readlink(entry.path))
                elif entry.is_dir(follow_symlinks=False):
                    entries[name] = ("d", 0, 0, None)
                    pending.append((name, entry.path))
                else:
                    entries[name] = ("f", info.st_size, int(info.st_mtime), None)
    return entries


def tree_differences(expected, actual, window=2, limit=5):
    """What differs between two snapshots, a few lines at most; an empty list when they agree."""
    problems = []
    for name in sorted(expected.keys() - actual.keys()):
        problems.append(f"missing {name}")
    for name in sorted(actual.keys() - expected.keys()):
        problems.append(f"unexpected {name}")
    for name in sorted(expected.keys() & actual.keys()):
        want, have = expected[name], actual[name]
        if want[0] != have[0] or want[1] != have[1] or want[3] != have[3]:
            problems.append(f"differs {name}: want {want}, have {have}")
        elif want[0] == "f" and abs(want[2] - have[2]) > window:
            problems.append(f"mtime of {name}: want {want[2]}, have {have[2]}")
        if len(problems) > limit:
            break
    return problems[:limit]
