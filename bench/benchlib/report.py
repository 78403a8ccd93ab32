"""The machine's description, its single-core MD5 and xxh128 speeds, and the results table with the targets."""

import datetime
import os
import platform
import re
import subprocess

from . import util


def md5_speed(seconds=3):
    """Bytes per second that one core hashes with MD5 in 16 KiB blocks (openssl speed)."""
    output = util.run(["openssl", "speed", "-bytes", "16384", "-seconds", str(seconds), "md5"])
    match = re.search(r"^md5\s+([\d.]+)k\s*$", output, re.MULTILINE)
    if not match:
        raise RuntimeError(f"Cannot read openssl speed's output:\n{output}")
    return float(match.group(1)) * 1000


XXHSUM = "/usr/bin/xxhsum"
XXH128_SAMPLE = "1M"
XXH128_SOURCE = f"xxhsum -b, {XXH128_SAMPLE[:-1]} MiB sample"
XXH128_MISSING = f"{XXHSUM} is missing: install the Debian package xxhash"
_XXH128_RESULT = re.compile(r"XXH128\s*:\s*(\d+)\s*->\s*(\d+)\s*it/s")


def xxh128_speed():
    """Bytes per second that one core hashes with XXH128 (xxhsum's benchmark over a 1 MiB sample:
    file-sized data, unlike its default 100 KB), or None without xxhsum. Only the XXH128 variant
    is timed when this xxhsum numbers it 11; otherwise all variants are, and its line is picked."""
    if not os.access(XXHSUM, os.X_OK):
        return None
    for variant in (["-b11"], ["-b"]):
        # Progress and results go to standard error, each redrawn after a carriage return.
        result = subprocess.run([XXHSUM, *variant, f"-B{XXH128_SAMPLE}", "-i3"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True)
        found = _XXH128_RESULT.findall((result.stdout + result.stderr).replace("\r", "\n"))
        if result.returncode == 0 and found:
            size, per_second = found[-1]
            return int(size) * int(per_second)
    raise RuntimeError(f"Cannot read xxhsum's benchmark output:\n{result.stdout}{result.stderr}")


def _first_line(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout.strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


def machine(kestrune_program, repository):
    cpu = "?"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        total_kib = int(info.readline().split()[1])
    commit = _first_line(["git", "-C", repository, "describe", "--always", "--dirty"])
    return {
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "cores": os.cpu_count(),
        "cpu": cpu,
        "memory": f"{total_kib / (1 << 20):.1f} GiB",
        "kernel": platform.release(),
        "rsync": _first_line(["rsync", "--version"]),
        "openssl": _first_line(["openssl", "version"]),
        "kestrune": f"{_first_line([kestrune_program, '--version'])} (commit {commit})",
    }


def load_average():
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def _ratio(scenario, outcomes, reference):
    mine, theirs = util.median(outcomes["kestrune"].times), util.median(outcomes[reference].times)
    if mine is None or theirs is None:
        return None
    return mine / theirs


def _times(outcome, runs):
    value = util.human_seconds(util.median(outcome.times))
    if outcome.failures:
        value += f" ({len(outcome.failures)}/{runs} failed)"
    return value


def _peak(outcome):
    return f"{max(outcome.peak_kib) / 1024:.1f} MiB" if outcome.peak_kib else "–"


def _wire(outcome):
    return util.human_bytes(util.median(outcome.wire)) if outcome.wire else "–"


def _cpu(outcomes, names):
    values = [util.median(outcomes[name].cpu) for name in names]
    return " / ".join("–" if value is None else f"{value:.2f}" for value in values) + " s"


def _share(size, seconds, speed):
    """SIZE bytes in SECONDS as a share of SPEED bytes per second, to two significant digits below
    10% (a fresh transfer reaches well under 1% of xxh128's speed)."""
    if not seconds or not speed:
        return "–"
    share = size / seconds / speed
    return f"{share:.0%}" if share >= 0.1 else f"{share * 100:.2g}%"


def _hash_shares(scenario, outcomes, sizes, speeds, names):
    """For a fresh scenario, each client's throughput as a share of one core's MD5, then of one
    core's xxh128: "MD5 shares; xxh128 shares"."""
    if scenario.kind != "fresh":
        return ""
    size = sizes[scenario.source_tree]["bytes"]
    return "; ".join(" / ".join(_share(size, util.median(outcomes[name].times), speed) for name in names)
                     for speed in speeds.values())


def _first_file(outcomes, names):
    values = [util.median(outcomes[name].first_file) for name in names]
    if all(value is None for value in values):
        return ""
    return " / ".join("–" if value is None else f"{value:.3f}" for value in values) + " s"


def _peaks_mib(outcomes):
    """(kestrune's, rsync's) largest peak in MiB, or None when either is missing."""
    rsync, kestrune = outcomes["rsync"], outcomes["kestrune"]
    if not rsync.peak_kib or not kestrune.peak_kib:
        return None
    return max(kestrune.peak_kib) / 1024, max(rsync.peak_kib) / 1024


def _target_cell(scenario, outcomes, ratio):
    """The row's targets and whether each is met: the time against rsync's; on data sets b and d
    the peak memory against rsync's; on d's fresh rows the time to the first file written."""
    parts = ["–" if ratio is None else
             f"≤ {scenario.ratio_target:.1f} {'met' if ratio <= scenario.ratio_target else 'missed'}"]
    if scenario.memory_target:
        peaks = _peaks_mib(outcomes)
        if peaks:
            parts.append(f"RSS ≤ rsync {'met' if peaks[0] <= peaks[1] else 'missed'}")
    limit = scenario.first_file_target
    if limit is not None:
        first = util.median(outcomes["kestrune"].first_file)
        if first is not None:
            parts.append(f"first file ≤ {limit:g} s {'met' if first <= limit else 'missed'}")
    return "; ".join(parts)


def _checksums(scenario, checksums, names):
    used = checksums.get(scenario.transport, {})
    return " / ".join(used.get(name, "?") for name in names)


def table(results, sizes, speeds, runs, checksums):
    """The results as a Markdown table, one row per scenario. The clients are rsync, kestrune and
    possibly rsync-md5 (rsync made to use MD5). SPEEDS maps "MD5" and "xxh128" to one core's bytes
    per second (None when not measured); CHECKSUMS maps transport -> client -> checksum used."""
    if not results:
        return "(no scenario ran)"
    names = list(results[0][1].keys())
    extra = [name for name in names if name not in ("rsync", "kestrune")]
    order = ["rsync"] + extra + ["kestrune"]
    clients = " / ".join(order)
    header = ["scenario"] + order + ["kestrune/rsync"] + [f"kestrune/{name}" for name in extra] + [
        "target", f"checksum ({clients})", f"CPU ({clients})", "wire rsync", "wire kestrune", "peak RSS rsync",
        "peak RSS kestrune", f"of {'; of '.join(speeds)} ({clients})", f"first file ({clients})"]
    lines = ["| " + " | ".join(header) + " |",
             "|---|" + "---:|" * (len(order) + 1 + len(extra)) + "---|---|" + "---:|" * 7]
    for scenario, outcomes in results:
        ratio = _ratio(scenario, outcomes, "rsync")
        cells = [scenario.name] + [_times(outcomes[name], runs) for name in order]
        for reference in ["rsync"] + extra:
            value = _ratio(scenario, outcomes, reference)
            cells.append("–" if value is None else f"{value:.2f}")
        target = _target_cell(scenario, outcomes, ratio)
        cells += [target, _checksums(scenario, checksums, order), _cpu(outcomes, order), _wire(outcomes["rsync"]),
                  _wire(outcomes["kestrune"]), _peak(outcomes["rsync"]), _peak(outcomes["kestrune"]),
                  _hash_shares(scenario, outcomes, sizes, speeds, order), _first_file(outcomes, order)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def _missed_times(results, reference):
    missed = []
    for scenario, outcomes in results:
        ratio = _ratio(scenario, outcomes, reference)
        if ratio is None:
            missed.append(f"{scenario.name} (no figure: a client failed)")
        elif ratio > scenario.ratio_target:
            missed.append(f"{scenario.name} ({ratio:.2f})")
    return missed


def targets(results, sizes, speeds):
    """One line per target: which scenarios meet it and which do not."""
    if not results:
        return "- No scenario ran."
    lines = []
    for reference in results[0][1].keys():
        if reference == "kestrune":
            continue
        missed = _missed_times(results, reference)
        lines.append(f"- Wall time against {reference} (≤ 1.0 ×; ≤ 0.8 × for no change, delta and every row of d): "
                     + ("met everywhere" if not missed else "missed in " + "; ".join(missed)))
    memory, first_file = [], []
    fresh_download = {name: [] for name in speeds}
    for scenario, outcomes in results:
        kestrune = outcomes["kestrune"]
        peaks = _peaks_mib(outcomes) if scenario.memory_target else None
        if peaks:
            mine, theirs = peaks
            if mine > theirs:
                digits = 1 if f"{mine:.1f}" != f"{theirs:.1f}" else 2
                memory.append(f"{scenario.name} ({mine:.{digits}f} MiB > {theirs:.{digits}f} MiB)")
            else:
                memory.append(None)
        limit = scenario.first_file_target
        if limit is not None:
            first = util.median(kestrune.first_file)
            if first is None:
                first_file.append(f"{scenario.name} (no figure)")
            elif first > limit:
                first_file.append(f"{scenario.name} ({first:.2f} s)")
            else:
                first_file.append(None)
        seconds = util.median(kestrune.times)
        if scenario.transport == "daemon" and scenario.kind == "fresh" and scenario.direction == "download" \
                and seconds and not scenario.data_set.startswith("d"):
            size = sizes[scenario.source_tree]["bytes"]
            for name, speed in speeds.items():
                if speed:
                    met = "met" if size / seconds / speed >= 0.5 else "missed"
                    fresh_download[name].append(f"{scenario.data_set}: {_share(size, seconds, speed)} ({met})")
    if memory:
        missed = [entry for entry in memory if entry]
        lines.append("- Peak memory on data sets b and d ≤ rsync's client: "
                     + ("met in every scenario" if not missed else "missed in " + "; ".join(missed)))
    if first_file:
        missed = [entry for entry in first_file if entry]
        lines.append("- Time to the first file written ≤ 1 s (fresh rows of d): "
                     + ("met in every scenario" if not missed else "missed in " + "; ".join(missed)))
    for name, speed in speeds.items():
        if fresh_download[name]:
            lines.append(f"- Fresh download over the daemon ≥ 50% of single-core {name}: "
                         + ", ".join(fresh_download[name]))
        elif not speed and any(scenario.transport == "daemon" and scenario.kind == "fresh"
                               and scenario.direction == "download" for scenario, _ in results):
            lines.append(f"- Fresh download over the daemon ≥ 50% of single-core {name}: no figure "
                         f"(its speed was not measured: {XXH128_MISSING if name == 'xxh128' else 'see above'})")
    return "\n".join(lines)


def notes(results):
    lines = []
    for scenario, outcomes in results:
        for name, outcome in outcomes.items():
            for failure in outcome.failures:
                lines.append(f"- {scenario.name}, {name}: failed: {failure}")
            runs = len(outcome.times)
            for note, count in list(outcome.server_notes.items())[:3]:
                lines.append(f"- {scenario.name}, {name}: in {count} of {runs} runs the server logged: {note}")
    ciphers = {}
    for scenario, outcomes in results:
        for name, outcome in outcomes.items():
            ciphers.setdefault(name, set()).update(outcome.ciphers)
    for name, found in ciphers.items():
        if found:
            lines.append(f"- SSH cipher negotiated by {name}: {', '.join(sorted(found))}")
    for scenario, outcomes in results:
        for name, outcome in outcomes.items():
            if outcome.first_file_how:
                lines.append(f"- {scenario.name}, {name}: inotify could not follow every run (its queue overflowed "
                             "or a watch was refused), so the first file was found by looking through the "
                             "destination every 20 ms in those runs")
    return "\n".join(lines)


def _growth_factor(now, before):
    return "–" if now is None or not before else f"{now / before:.1f} ×"


def growth(results, sizes, sets):
    """Fresh and no-change downloads of d's shape at each size in SETS (smallest first): time and
    peak memory of both clients per size, and how much each grew against the size before. Empty
    when fewer than two sizes ran."""
    rows = {}
    for scenario, outcomes in results:
        if scenario.data_set in sets and scenario.direction == "download":
            rows.setdefault((scenario.transport, scenario.kind), {})[scenario.data_set] = (scenario, outcomes)
    groups = [(key, found) for key, found in rows.items() if len(found) >= 2]
    if not groups:
        return ""
    lines = ["| scenario | files | rsync | kestrune | peak RSS rsync | peak RSS kestrune | "
             "time growth (rsync / kestrune) | memory growth (rsync / kestrune) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for _, found in groups:
        before = None
        for name in sets:
            if name not in found:
                continue
            scenario, outcomes = found[name]
            figures = {}
            for client in ("rsync", "kestrune"):
                outcome = outcomes[client]
                figures[client] = (util.median(outcome.times),
                                   max(outcome.peak_kib) / 1024 if outcome.peak_kib else None)
            cells = [scenario.name, str(sizes[scenario.source_tree]["files"])]
            cells += [util.human_seconds(figures[client][0]) for client in ("rsync", "kestrune")]
            cells += ["–" if figures[client][1] is None else f"{figures[client][1]:.1f} MiB"
                      for client in ("rsync", "kestrune")]
            for index in (0, 1):
                cells.append(" / ".join(
                    _growth_factor(figures[client][index], before[client][index] if before else None)
                    for client in ("rsync", "kestrune")))
            lines.append("| " + " | ".join(cells) + " |")
            before = figures
    return "\n".join(lines)
