"""The machine's description, its single-core MD5 speed, and the results table with the targets."""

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


def _md5_share(scenario, outcomes, sizes, md5, names):
    if scenario.kind != "fresh":
        return ""
    size = sizes[scenario.source_tree]["bytes"]
    shares = []
    for name in names:
        seconds = util.median(outcomes[name].times)
        shares.append(f"{size / seconds / md5:.0%}" if seconds else "–")
    return " / ".join(shares)


def table(results, sizes, md5, runs):
    """The results as a Markdown table, one row per scenario. The clients are rsync, kestrune and
    possibly rsync-md5 (rsync made to use MD5, as kestrune-sync does)."""
    if not results:
        return "(no scenario ran)"
    names = list(results[0][1].keys())
    extra = [name for name in names if name not in ("rsync", "kestrune")]
    order = ["rsync"] + extra + ["kestrune"]
    header = ["scenario"] + order + ["kestrune/rsync"] + [f"kestrune/{name}" for name in extra] + [
        "target", f"CPU ({' / '.join(order)})", "wire rsync", "wire kestrune", "peak RSS rsync",
        "peak RSS kestrune", f"of MD5 ({' / '.join(order)})"]
    lines = ["| " + " | ".join(header) + " |",
             "|---|" + "---:|" * (len(order) + 1 + len(extra)) + "---|" + "---:|" * 6]
    for scenario, outcomes in results:
        ratio = _ratio(scenario, outcomes, "rsync")
        cells = [scenario.name] + [_times(outcomes[name], runs) for name in order]
        for reference in ["rsync"] + extra:
            value = _ratio(scenario, outcomes, reference)
            cells.append("–" if value is None else f"{value:.2f}")
        target = "–" if ratio is None else \
            f"≤ {scenario.ratio_target:.1f} {'met' if ratio <= scenario.ratio_target else 'missed'}"
        cells += [target, _cpu(outcomes, order), _wire(outcomes["rsync"]), _wire(outcomes["kestrune"]),
                  _peak(outcomes["rsync"]), _peak(outcomes["kestrune"]),
                  _md5_share(scenario, outcomes, sizes, md5, order)]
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


def targets(results, sizes, md5):
    """One line per target: which scenarios meet it and which do not."""
    if not results:
        return "- No scenario ran."
    lines = []
    for reference in results[0][1].keys():
        if reference == "kestrune":
            continue
        missed = _missed_times(results, reference)
        lines.append(f"- Wall time against {reference} (≤ 1.0 ×; ≤ 0.8 × for no change and delta): "
                     + ("met everywhere" if not missed else "missed in " + "; ".join(missed)))
    memory = []
    fresh_download = []
    for scenario, outcomes in results:
        rsync, kestrune = outcomes["rsync"], outcomes["kestrune"]
        if scenario.data_set == "b" and rsync.peak_kib and kestrune.peak_kib:
            mine, theirs = max(kestrune.peak_kib) / 1024, max(rsync.peak_kib) / 1024
            if mine > theirs:
                memory.append(f"{scenario.name} ({mine:.1f} MiB > {theirs:.1f} MiB)")
            else:
                memory.append(None)
        seconds = util.median(kestrune.times)
        if scenario.transport == "daemon" and scenario.kind == "fresh" and scenario.direction == "download" \
                and seconds:
            share = sizes[scenario.source_tree]["bytes"] / seconds / md5
            fresh_download.append(f"{scenario.data_set}: {share:.0%} ({'met' if share >= 0.5 else 'missed'})")
    if memory:
        missed = [entry for entry in memory if entry]
        lines.append("- Peak memory on data set b ≤ rsync's client: "
                     + ("met in every scenario" if not missed else "missed in " + "; ".join(missed)))
    if fresh_download:
        lines.append("- Fresh download over the daemon ≥ 50% of single-core MD5: " + ", ".join(fresh_download))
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
    return "\n".join(lines)
