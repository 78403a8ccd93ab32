"""What each scenario transfers, how its destination is reset before every run, and the two
clients' command lines for it.

Folders in the work folder:
  data/...                 the data sets (see data.py); upload sources are read from here
  server/                  the daemon module's folder, and the SSH account's side
  server/src/KEY           download sources: hard-link copies of data/... (KEY: a, a-90, delta-a, ...)
  server/dst-CLIENT        upload destinations, one per client
  client/dst-CLIENT        download destinations, one per client
Each client has its own destination, so nothing one leaves behind (kestrune-sync's work folder
.kestrune, say) is ever seen by the other.
"""

import os
import shutil
from dataclasses import dataclass

from . import data, servers, util

KINDS = {
    "a": ("fresh", "nochange", "delete", "delta"),
    "b": ("fresh", "nochange", "delete"),
    "c": ("fresh", "nochange", "delta"),
    "d": ("fresh", "nochange", "delete"),
    "d10k": ("fresh", "nochange"),
    "d100k": ("fresh", "nochange"),
}
DIRECTIONS = ("download", "upload")
# The smaller sets of d's shape are measured as downloads only: with d's own rows they show how a
# download's time and memory grow with the number of files.
GROWTH_SETS = ("d10k", "d100k", "d")
_DIRECTIONS_OF = {"d10k": ("download",), "d100k": ("download",)}
KIND_TEXT = {"fresh": "fresh", "nochange": "no change", "delete": "10% deleted", "delta": "delta"}


@dataclass(frozen=True)
class Scenario:
    transport: str  # "daemon" or "ssh"
    data_set: str  # "a", "b", "c", "d", "d10k" or "d100k"
    kind: str  # "fresh", "nochange", "delete" or "delta"
    direction: str  # "download" or "upload"

    @property
    def name(self):
        return f"{self.transport} {self.data_set} {KIND_TEXT[self.kind]} {self.direction}"

    @property
    def deletes(self):
        return self.kind == "delete"

    @property
    def source_tree(self):
        """The tree under data/ that the sending side holds, and the receiver ends up with."""
        if self.kind == "delete":
            return f"{self.data_set}-90"
        if self.kind == "delta":
            return f"delta-{self.data_set}/new"
        return self.data_set

    @property
    def server_source_key(self):
        return {"delete": f"{self.data_set}-90", "delta": f"delta-{self.data_set}"}.get(self.kind, self.data_set)

    @property
    def ratio_target(self):
        return 0.8 if self.kind in ("nochange", "delta") or self.data_set == "d" else 1.0

    @property
    def memory_target(self):
        """Whether the client's peak memory is to stay at or below rsync's in this scenario."""
        return self.data_set in ("b", "d")

    @property
    def first_file_target(self):
        """Seconds within which the first file is to be written, or None."""
        return 1.0 if self.data_set == "d" and self.kind == "fresh" else None

    @property
    def writes_files(self):
        """Whether the run writes files into an empty destination: the runs whose time to the
        first file written is measured."""
        return self.kind == "fresh"


def scenarios(transports, data_sets):
    return [Scenario(transport, data_set, kind, direction)
            for transport in transports for data_set in data_sets
            for kind in KINDS[data_set] for direction in _DIRECTIONS_OF.get(data_set, DIRECTIONS)]


class Layout:
    def __init__(self, work):
        self.work = work
        self.data = os.path.join(work, "data")
        self.server = os.path.join(work, "server")
        self.client = os.path.join(work, "client")
        # Which scenario's end state each destination holds, so a no-change scenario resets only
        # before its first run: its runs leave the destination as they found it.
        self.holds = {}

    def prepare_server_sources(self, data_sets):
        os.makedirs(os.path.join(self.server, "src"), exist_ok=True)
        os.makedirs(self.client, exist_ok=True)
        for data_set in data_sets:
            keys = {data_set: data_set}
            if data.has_deletions_tree(data_set):
                keys[f"{data_set}-90"] = f"{data_set}-90"
            if data.big_file_name(data_set):
                keys[f"delta-{data_set}"] = f"delta-{data_set}/new"
            # Runs only read the download sources, so a kept work folder keeps them while their
            # data set is the same preparation: linking a million files again costs a minute.
            prepared = data.preparation(self.data, data_set)
            for key, tree in keys.items():
                copy = os.path.join(self.server, "src", key)
                stamp = copy + ".linked"
                if prepared is not None and os.path.isdir(copy) and _read(stamp) == prepared:
                    continue
                util.remove_tree(stamp)
                util.link_tree(os.path.join(self.data, tree), copy)
                if prepared is not None:
                    with open(stamp, "w") as out:
                        out.write(prepared)

    def destination(self, scenario, client):
        side = self.client if scenario.direction == "download" else self.server
        return os.path.join(side, f"dst-{client}")

    def local_source(self, scenario):
        return os.path.join(self.data, scenario.source_tree)

    def server_source(self, scenario):
        return os.path.join(self.server, "src", scenario.server_source_key)

    def reset(self, scenario, client, ssh):
        """Puts CLIENT's destination into the state the scenario starts from. Hard links are enough
        wherever a run only skips or unlinks files; the delta basis is a real copy."""
        target = self.destination(scenario, client)
        if scenario.kind == "nochange" and self.holds.get(target) == scenario:
            return
        original = os.path.join(self.data, scenario.data_set)
        if scenario.kind in ("nochange", "delete"):
            util.link_tree(original, target)
        else:
            util.remove_tree(target)
            os.makedirs(target)
            if scenario.kind == "delta":
                big = data.big_file_name(scenario.data_set)
                shutil.copy2(os.path.join(self.data, f"delta-{scenario.data_set}", "old", big), target)
        if ssh is not None and scenario.direction == "upload":
            ssh.hand_over(target)
        self.holds[target] = scenario
        os.sync()  # write-back of the reset must not land in the next timed run

    def forget(self, scenario, client):
        self.holds.pop(self.destination(scenario, client), None)


class RsyncClient:
    """rsync as a user runs it. At protocol 30 it still negotiates its checksum with the server
    (xxh128 between two rsync 3.2+); CHECKSUM ("md5") forces the plain protocol 30 one instead,
    the hashing work kestrune-sync does with a server that cannot negotiate."""

    def __init__(self, program=servers.RSYNC, checksum=None):
        self.program = program
        self.checksum = checksum
        self.name = f"rsync-{checksum}" if checksum else "rsync"

    def argv(self, scenario, layout, daemon, ssh):
        command = [self.program, "-rlt", "--modify-window=2", "--protocol=30"]
        if self.checksum:
            command.append(f"--checksum-choice={self.checksum}")
        if scenario.deletes:
            command.append("--delete")
        if scenario.transport == "ssh":
            command += ["-e", ssh.ssh_command(), f"--rsync-path={ssh.remote_rsync}"]
        local_source = layout.local_source(scenario)
        destination = layout.destination(scenario, self.name)
        if scenario.direction == "download":
            return command + [_remote(scenario, daemon, ssh, layout.server_source(scenario), layout) + "/",
                              destination + "/"]
        return command + [local_source + "/", _remote(scenario, daemon, ssh, destination, layout) + "/"]

    def environment(self, scenario, ssh):
        return dict(os.environ)


_NO_DELETION_LIMIT = 2**31 - 1


class KestruneClient:
    name = "kestrune"

    def __init__(self, program, config_home):
        self.program = program
        self.config_home = config_home

    def argv(self, scenario, layout, daemon, ssh):
        command = [self.program, "-q", "--no-progress"]
        if scenario.deletes:
            # rsync's --delete has no limit; kestrune-sync's default one (at most 1000 deletions)
            # would stop the 10% deleted runs of b and d.
            command += ["--delete", "--max-delete", str(_NO_DELETION_LIMIT)]
        if scenario.transport == "ssh":
            command += ["--port", str(ssh.port), "--key", ssh.key, "--rsync-path", ssh.remote_rsync]
        destination = layout.destination(scenario, self.name)
        if scenario.direction == "download":
            return command + ["download", _remote(scenario, daemon, ssh, layout.server_source(scenario), layout),
                              destination]
        return command + ["upload", layout.local_source(scenario), _remote(scenario, daemon, ssh, destination, layout)]

    def environment(self, scenario, ssh):
        environment = dict(os.environ)
        environment["XDG_CONFIG_HOME"] = self.config_home  # remembered host keys stay in the work folder
        environment.pop("KESTRUNE_PASSWORD", None)
        return environment


def _read(path):
    try:
        with open(path) as source:
            return source.read()
    except OSError:
        return None


def _remote(scenario, daemon, ssh, server_path, layout):
    if scenario.transport == "ssh":
        return ssh.remote(server_path)
    return daemon.url(os.path.relpath(server_path, layout.server))
