"""The data sets, written once into WORK/data and reused while their parameters stay the same.

a      5000 files of 1-200 KB in 50 folders, and big.bin: 512 MiB of random data
b      100 000 files of 1 B - 4 KiB, 100 to a folder, three folder levels deep
c      huge.bin: 4 GiB of random data (only when asked for)
d      1 000 000 files of 1 B - 4 KiB, 100 to a folder in 10 000 folders, two levels deep (only
       when asked for)
d10k, d100k         d's shape with 10 000 and 100 000 files, for the rows that show how time and
                    memory grow with the number of files (d itself is the 1 000 000 row)
a-90, b-90, d-90    the same trees less every tenth small file (hard links)
delta-a, delta-c    old/ holds the big file as it is, new/ a copy with 32 scattered 100-byte
                    changes and an mtime an hour later
Every scale factor shrinks the counts and sizes alike. File contents come from os.urandom, so
nothing compresses and no block of one file matches another; names, sizes and mtimes come from a
seeded generator, so every preparation at one scale has the same shape.
"""

import json
import os
import random
import shutil
import time

from . import util

MiB = 1 << 20
GiB = 1 << 30
_CHUNK = 8 * MiB
_FORMAT = 1  # bump when the layout changes, so old work folders are prepared again


def _random_file(path, size, mtime):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            step = min(left, _CHUNK)
            out.write(os.urandom(step))
            left -= step
    os.utime(path, (mtime, mtime))


def _settle_folder_times(root, mtime):
    for folder, _, _ in os.walk(root, topdown=False):
        os.utime(folder, (mtime, mtime))


def _make_a(root, scale, rng, base):
    files = max(10, round(5000 * scale))
    folders = min(files, max(5, round(50 * scale)))
    for index in range(files):
        folder = os.path.join(root, f"d{index % folders:02d}")
        os.makedirs(folder, exist_ok=True)
        _random_file(os.path.join(folder, f"f{index:05d}.bin"), rng.randint(1000, 200_000),
                     base - rng.randrange(30 * 86400))
    _random_file(os.path.join(root, "big.bin"), round(512 * MiB * scale), base - 86400)


def _make_b(root, scale, rng, base):
    files = max(100, round(100_000 * scale))
    for index in range(files):
        leaf = index // 100
        folder = os.path.join(root, f"t{leaf // 100:02d}", f"m{leaf // 10 % 10}", f"l{leaf % 10}")
        if index % 100 == 0:
            os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"f{index:06d}.txt")
        with open(path, "wb") as out:
            out.write(os.urandom(rng.randint(1, 4096)))
        mtime = base - rng.randrange(30 * 86400)
        os.utime(path, (mtime, mtime))


def _write_small_files(root, files, rng, base):
    """FILES files of 1 B - 4 KiB, 100 to a folder, folders two levels deep (p00/q00 ...): one
    process creates them all, with a descriptor per file and no path lookups beyond the create."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    folder = None
    for index in range(files):
        if index % 100 == 0:
            leaf = index // 100
            folder = os.path.join(root, f"p{leaf // 100:02d}", f"q{leaf % 100:02d}")
            os.makedirs(folder, exist_ok=True)
        descriptor = os.open(os.path.join(folder, f"f{index:07d}.txt"), flags, 0o644)
        try:
            os.write(descriptor, os.urandom(rng.randint(1, 4096)))
            mtime = base - rng.randrange(30 * 86400)
            os.utime(descriptor, (mtime, mtime))
        finally:
            os.close(descriptor)


def _make_d(root, scale, rng, base):
    _write_small_files(root, max(100, round(1_000_000 * scale)), rng, base)


def _make_d10k(root, scale, rng, base):
    _write_small_files(root, max(100, round(10_000 * scale)), rng, base)


def _make_d100k(root, scale, rng, base):
    _write_small_files(root, max(100, round(100_000 * scale)), rng, base)


def _make_c(root, scale, rng, base):
    _random_file(os.path.join(root, "huge.bin"), round(4 * GiB * scale), base - 86400)


_MAKERS = {"a": _make_a, "b": _make_b, "c": _make_c, "d": _make_d, "d10k": _make_d10k, "d100k": _make_d100k}
# The sets whose scenarios include "10% deleted": they have a NAME-90 tree beside them.
_WITH_DELETIONS = ("a", "b", "d")
_BIG_FILE = {"a": "big.bin", "c": "huge.bin"}


def _without_every_tenth(source, destination):
    """DESTINATION: SOURCE's tree by hard links, less every tenth small file in name order."""
    util.link_tree(source, destination)
    names = sorted(name for name, entry in util.tree_snapshot(destination).items()
                   if entry[0] == "f" and name not in _BIG_FILE.values())
    for name in names[5::10]:
        os.unlink(os.path.join(destination, name))
    return len(names[5::10])


def _changed_copy(old, new, rng):
    """NEW: a copy of OLD with 32 changes of 100 bytes spread over it, and a later mtime."""
    shutil.copyfile(old, new)
    size = os.path.getsize(new)
    span = size // 32
    with open(new, "r+b") as out:
        for index in range(32):
            out.seek(index * span + rng.randrange(max(1, span - 100)))
            out.write(os.urandom(100))
    mtime = int(os.stat(old).st_mtime) + 3600
    os.utime(new, (mtime, mtime))


def _stamp_path(data, name):
    return os.path.join(data, f"{name}.prepared")


def _is_prepared(data, name, wanted):
    try:
        with open(_stamp_path(data, name)) as stamp:
            found = json.load(stamp)
    except (OSError, ValueError):
        return False
    return isinstance(found, dict) and {key: found.get(key) for key in wanted} == wanted


def _prepare_set(data, name, scale, seed):
    wanted = {"format": _FORMAT, "scale": scale, "seed": seed}
    if _is_prepared(data, name, wanted):
        util.say(f"data set {name}: already prepared in {data}")
        return
    started = time.monotonic()
    util.say(f"data set {name}: writing (scale {scale:g}) ...")
    for stale in (name, f"{name}-90", f"delta-{name}"):
        util.remove_tree(os.path.join(data, stale))
    try:
        os.unlink(_stamp_path(data, name))
    except FileNotFoundError:
        pass
    root = os.path.join(data, name)
    os.makedirs(root)
    rng = random.Random(f"{seed}-{name}")
    base = int(time.time()) - 7 * 86400
    _MAKERS[name](root, scale, rng, base)
    if name in _WITH_DELETIONS:
        _without_every_tenth(root, os.path.join(data, f"{name}-90"))
    if name in _BIG_FILE:
        delta = os.path.join(data, f"delta-{name}")
        os.makedirs(os.path.join(delta, "old"))
        os.makedirs(os.path.join(delta, "new"))
        big = _BIG_FILE[name]
        os.link(os.path.join(root, big), os.path.join(delta, "old", big))
        _changed_copy(os.path.join(root, big), os.path.join(delta, "new", big), rng)
        _settle_folder_times(delta, base)
    _settle_folder_times(root, base)
    if name in _WITH_DELETIONS:
        _settle_folder_times(os.path.join(data, f"{name}-90"), base)
    with open(_stamp_path(data, name), "w") as stamp:
        # When it was written tells this preparation from an earlier one at the same scale.
        json.dump(dict(wanted, written=time.time()), stamp)
    util.say(f"data set {name}: written in {time.monotonic() - started:.1f} s")


def preparation(data, name):
    """What identifies the current preparation of data set NAME (its stamp's text), or None."""
    try:
        with open(_stamp_path(data, name)) as stamp:
            return stamp.read()
    except OSError:
        return None


def big_file_name(name):
    return _BIG_FILE.get(name)


def has_deletions_tree(name):
    return name in _WITH_DELETIONS


def prepare(data, names, scale, seed=1):
    """Writes the data sets NAMES (those not already there) and returns, per tree that a scenario
    uses ("a", "a-90", "delta-a/new", ...), its file count and byte total."""
    os.makedirs(data, exist_ok=True)
    for name in names:
        _prepare_set(data, name, scale, seed)
    sizes = {}
    for name in names:
        trees = [name]
        if name in _WITH_DELETIONS:
            trees.append(f"{name}-90")
        if name in _BIG_FILE:
            trees += [f"delta-{name}/old", f"delta-{name}/new"]
        for tree in trees:
            snapshot = util.tree_snapshot(os.path.join(data, tree))
            files = [entry for entry in snapshot.values() if entry[0] == "f"]
            sizes[tree] = {"files": len(files), "bytes": sum(entry[1] for entry in files)}
    return sizes
