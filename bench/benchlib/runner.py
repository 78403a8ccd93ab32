"""Runs each scenario with both clients, alternating which goes first, and records per run the
wall time, the client's peak resident memory, the bytes the server counted and whether the
destination came out right."""

import hashlib
import os
import subprocess
import threading
import time
from dataclasses import dataclass, field

from . import data, firstfile, util


@dataclass
class Outcome:
    """One client's runs of one scenario."""
    times: list = field(default_factory=list)
    peak_kib: list = field(default_factory=list)
    cpu: list = field(default_factory=list)
    wire: list = field(default_factory=list)
    failures: list = field(default_factory=list)
    first_file: list = field(default_factory=list)  # seconds to the first file written (fresh runs)
    server_notes: dict = field(default_factory=dict)  # line the server logged -> runs it appeared in
    ciphers: set = field(default_factory=set)
    first_file_how: set = field(default_factory=set)  # "scan" when inotify could not follow a run


GNU_TIME = "/usr/bin/time"


def measure(argv, environment, output_path, timeout=None, watch=None):
    """(seconds, exit status, peak resident KiB, CPU seconds) of one client process.

    The peak is the kernel's ru_maxrss for the client, read by GNU time (`time -f %M`): the largest
    single process among the client and the children it waited for (rsync's forked receiver, its
    ssh), not their sum. It has to come from a small launcher: a process forked from this Python
    program starts with the harness's own resident size as its peak, and keeps it across exec.
    Without /usr/bin/time the figure is left out. A run longer than TIMEOUT seconds is killed (its
    whole process group) and reported with status None. WATCH, a FirstFileWatch, starts with
    the same clock as the wall time, just before the client."""
    peak_path = output_path + ".peak"
    launcher = [GNU_TIME, "-f", "%M %U %S", "-o", peak_path] if os.access(GNU_TIME, os.X_OK) else []
    with open(output_path, "wb") as output:
        started = time.perf_counter()
        if watch:
            watch.begin(started)
        process = subprocess.Popen(launcher + argv, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, env=environment, start_new_session=True)
        # A blocking wait: Popen.wait(timeout=...) polls with sleeps of up to 50 ms, which would
        # round every figure up to that step. A timer stops a run that hangs.
        expired = threading.Event()

        def stop():
            expired.set()
            util.stop_group(process, grace=5.0)

        timer = threading.Timer(timeout, stop) if timeout else None
        if timer:
            timer.start()
        try:
            process.wait()
        except BaseException:  # interrupted: no client outlives the harness
            util.stop_group(process)
            raise
        finally:
            if timer:
                timer.cancel()
            if watch:
                watch.end()
        elapsed = time.perf_counter() - started
        if expired.is_set():
            return elapsed, None, None, None
    peak = cpu = None
    if launcher:
        with open(peak_path) as report:
            fields = report.read().split()[-3:]
        try:
            peak, cpu = int(fields[0]), float(fields[1]) + float(fields[2])
        except (IndexError, ValueError):
            pass
    return elapsed, process.returncode, peak, cpu


def _digest(path):
    md5 = hashlib.md5()
    with open(path, "rb") as source:
        while chunk := source.read(8 << 20):
            md5.update(chunk)
    return md5.hexdigest()


class Runner:
    def __init__(self, layout, clients, daemon, ssh, runs, verify, logs, timeout):
        self.layout = layout
        self.clients = clients
        self.daemon = daemon
        self.ssh = ssh
        self.runs = runs
        self.verify = verify
        self.logs = logs
        self.timeout = timeout
        self._expected = {}
        os.makedirs(logs, exist_ok=True)

    def _expected_state(self, scenario):
        tree = scenario.source_tree
        if tree not in self._expected:
            root = os.path.join(self.layout.data, tree)
            big = data.big_file_name(scenario.data_set)
            digest = _digest(os.path.join(root, big)) if scenario.kind == "delta" else None
            self._expected[tree] = (util.tree_snapshot(root), digest)
        return self._expected[tree]

    def _check(self, scenario, client):
        snapshot, digest = self._expected_state(scenario)
        destination = self.layout.destination(scenario, client.name)
        problems = util.tree_differences(snapshot, util.tree_snapshot(destination))
        if not problems and digest is not None:
            big = data.big_file_name(scenario.data_set)
            if _digest(os.path.join(destination, big)) != digest:
                problems = [f"{big} has the wrong content"]
        return problems

    def _server_log(self, scenario):
        return self.ssh.log if scenario.transport == "ssh" else self.daemon.log

    def _run_once(self, scenario, client, outcome, label):
        self.layout.reset(scenario, client.name, self.ssh)
        server_log = self._server_log(scenario)
        server_log.mark()
        if scenario.transport == "ssh":
            self.ssh.sshd_log.mark()
        argv = client.argv(scenario, self.layout, self.daemon, self.ssh)
        output_path = os.path.join(self.logs, f"{label}-{client.name}.out")
        watch = None
        if scenario.writes_files:
            watch = firstfile.FirstFileWatch(self.layout.destination(scenario, client.name))
        elapsed, status, peak, cpu = measure(argv, client.environment(scenario, self.ssh), output_path, self.timeout,
                                             watch)
        wire, notes = server_log.session_summary(timeout=5.0 if status == 0 else 1.0)
        if scenario.transport == "ssh":
            outcome.ciphers.update(self.ssh.ciphers_since_mark())
        problems = []
        if status is None:
            problems = [f"still running after {self.timeout} s: killed"]
        elif status != 0:
            with open(output_path, errors="replace") as output:
                tail = output.read().strip().splitlines()[-3:]
            problems = [f"exit status {status}: " + " | ".join(tail)]
        elif self.verify:
            problems = self._check(scenario, client)
        if problems:
            outcome.failures.append("; ".join(problems))
            self.layout.forget(scenario, client.name)
            util.say(f"    {client.name}: FAILED after {elapsed:.2f} s: {problems[0]}")
            util.say(f"      command: {' '.join(argv)}")
            return
        outcome.times.append(elapsed)
        if peak is not None:
            outcome.peak_kib.append(peak)
            outcome.cpu.append(cpu)
        if wire is not None:
            outcome.wire.append(wire)
        first_text = ""
        if watch and watch.seconds is not None:
            outcome.first_file.append(watch.seconds)
            first_text = f"  first file {watch.seconds:.3f} s"
            if watch.how != "inotify":
                outcome.first_file_how.add(watch.how)
        for note in dict.fromkeys(notes):
            outcome.server_notes[note] = outcome.server_notes.get(note, 0) + 1
        peak_text = f"{peak / 1024:7.1f} MiB" if peak is not None else "?"
        cpu_text = f"{cpu:.2f} s" if cpu is not None else "?"
        util.say(f"    {client.name:9} {elapsed:8.3f} s  cpu {cpu_text:>8}  peak {peak_text}  "
                 f"wire {util.human_bytes(wire)}{first_text}")

    def run(self, scenario, index, total):
        util.say(f"[{index}/{total}] {scenario.name}")
        outcomes = {client.name: Outcome() for client in self.clients}
        for run in range(self.runs):
            order = self.clients if run % 2 == 0 else list(reversed(self.clients))
            for client in order:
                label = f"{index:02d}-{scenario.name.replace(' ', '_').replace('%', 'pc')}-{run}"
                self._run_once(scenario, client, outcomes[client.name], label)
        # The next scenario starts from its own state; free the disk space now.
        for client in self.clients:
            util.remove_tree(self.layout.destination(scenario, client.name))
            self.layout.forget(scenario, client.name)
        return outcomes
