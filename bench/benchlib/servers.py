"""The peers on loopback: an rsync daemon, and (as root) an OpenSSH server with a bench account.

Both sides of every run report their own traffic the same way: the server-side rsync writes
"sent N bytes  received N bytes  total size N" to a log file when a session ends (the daemon's
`log file`; over SSH a wrapper that runs `rsync --log-file=... --log-file-format=` as the remote
program). Those are the protocol stream's bytes, without TCP or SSH framing, counted by the same
program for both clients.
"""

import os
import pwd
import re
import secrets
import shlex
import subprocess
import time

from . import util

RSYNC = "/usr/bin/rsync"
SSHD = "/usr/sbin/sshd"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
ACCOUNT = "kestrunebench"
MODULE = "bench"

_SUMMARY = re.compile(r"sent (\d+) bytes\s+received (\d+) bytes")
_SERVER_TROUBLE = re.compile(r"rsync error|rsync: |unexpectedly|ERROR|WARNING", re.IGNORECASE)
_CIPHER = re.compile(r"kex: client->server cipher: (\S+) MAC: (\S+)")


class LogTail:
    """New lines of a log file since the last mark."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def _size(self):
        try:
            return os.path.getsize(self.path)
        except FileNotFoundError:
            return 0

    def mark(self):
        self.offset = self._size()

    def text(self):
        try:
            with open(self.path, "rb") as log:
                log.seek(self.offset)
                return log.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def session_summary(self, timeout=5.0):
        """(bytes on the wire, server complaints) of the session that ended since the mark; the
        server may still be writing its last lines when the client has already left."""
        util.wait_until(lambda: _SUMMARY.search(self.text()) is not None, timeout)
        text = self.text()
        found = _SUMMARY.findall(text)
        wire = sum(int(sent) + int(received) for sent, received in found) if found else None
        trouble = [line.split("] ", 1)[-1] for line in text.splitlines() if _SERVER_TROUBLE.search(line)]
        return wire, trouble


class RsyncDaemon:
    """rsync --daemon on 127.0.0.1 with one writable module, MODULE, whose folder is ROOT."""

    def __init__(self, work, root):
        self.conf_dir = os.path.join(work, "conf")
        self.log = LogTail(os.path.join(work, "logs", "rsyncd.log"))
        self.root = root
        self.process = None
        self.port = None
        os.makedirs(self.conf_dir, exist_ok=True)
        os.makedirs(os.path.dirname(self.log.path), exist_ok=True)

    def _write_config(self):
        lines = [
            "use chroot = no",
            f"pid file = {self.conf_dir}/rsyncd.pid",
            f"log file = {self.log.path}",
            "munge symlinks = no",
        ]
        if os.geteuid() == 0:
            lines += ["uid = root", "gid = root"]
        lines += ["", f"[{MODULE}]", f"    path = {self.root}", "    read only = no", ""]
        path = os.path.join(self.conf_dir, "rsyncd.conf")
        with open(path, "w") as conf:
            conf.write("\n".join(lines))
        os.chmod(path, 0o600)
        return path

    def start(self):
        config = self._write_config()
        for _ in range(5):
            pid_file = os.path.join(self.conf_dir, "rsyncd.pid")
            if os.path.exists(pid_file):
                os.unlink(pid_file)
            self.port = util.free_loopback_port()
            output = open(os.path.join(self.conf_dir, "daemon.out"), "ab")
            self.process = subprocess.Popen(
                [RSYNC, "--daemon", "--no-detach", f"--config={config}", "--address=127.0.0.1",
                 f"--port={self.port}"],
                stdin=subprocess.DEVNULL, stdout=output, stderr=output, start_new_session=True,
                preexec_fn=util.die_with_parent)
            output.close()
            if util.wait_until(lambda: self.process.poll() is not None
                               or util.answers_with(self.port, b"@RSYNCD: "), 10):
                if self.process.poll() is None:
                    return
        raise RuntimeError(f"The rsync daemon did not start; see {self.conf_dir}/daemon.out and {self.log.path}")

    def url(self, relative):
        return f"rsync://127.0.0.1:{self.port}/{MODULE}/{relative}"

    def stop(self):
        util.stop_group(self.process)


def _prepare_account(password):
    """The bench's own account (not the tests' one, whose password tests set concurrently)."""
    last = ""
    for _ in range(50):
        try:
            pwd.getpwnam(ACCOUNT)
        except KeyError:
            result = subprocess.run(["/usr/sbin/useradd", "-m", "-s", "/bin/bash", ACCOUNT],
                                    capture_output=True, text=True)
            last = result.stderr
        else:
            result = subprocess.run(["/usr/sbin/chpasswd"], input=f"{ACCOUNT}:{password}\n",
                                    capture_output=True, text=True)
            if result.returncode == 0:
                return
            last = result.stderr
        time.sleep(0.1)  # useradd and chpasswd fail while another process holds the account lock
    raise RuntimeError(f"Cannot prepare the account {ACCOUNT}: {last}")


class SshServer:
    """sshd on 127.0.0.1 for ACCOUNT, which both clients log in to with the same Ed25519 key
    (kestrune-sync --key, rsync -e "ssh -i"). The account runs REMOTE_RSYNC, which logs each session's byte counts."""

    def __init__(self, work):
        self.dir = os.path.join(work, "ssh")
        self.log = LogTail(os.path.join(work, "logs", "ssh-server.log"))
        self.sshd_log = LogTail(os.path.join(work, "logs", "sshd.log"))
        self.password = secrets.token_urlsafe(18)
        self.key = os.path.join(self.dir, "client_ed25519")
        self.remote_rsync = os.path.join(self.dir, "rsync-logged")
        self.process = None
        self.port = None

    @staticmethod
    def unavailable_reason():
        if os.geteuid() != 0:
            return "SSH scenarios need root (they create the account kestrunebench and run sshd)"
        for program, package in ((SSHD, "openssh-server"), (SSH_KEYGEN, "openssh-client"), ("/usr/bin/ssh", "openssh-client")):
            if not os.access(program, os.X_OK):
                return f"SSH scenarios need {program} (Debian package {package})"
        return None

    def _write_files(self):
        util.remove_tree(self.dir)
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o755)
        account = pwd.getpwnam(ACCOUNT)
        util.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "kestrune-bench-host",
                  "-f", os.path.join(self.dir, "host_ed25519")])
        util.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "kestrune-bench", "-f", self.key])
        authorized = os.path.join(self.dir, "authorized_keys")
        with open(self.key + ".pub") as public, open(authorized, "w") as out:
            out.write(public.read())
        os.chmod(authorized, 0o600)
        os.chown(authorized, account.pw_uid, account.pw_gid)
        with open(self.log.path, "a"):
            pass
        os.chown(self.log.path, account.pw_uid, account.pw_gid)
        with open(self.remote_rsync, "w") as wrapper:
            wrapper.write("#!/bin/sh\n"
                          f"exec {RSYNC} --log-file={shlex.quote(self.log.path)} --log-file-format= \"$@\"\n")
        os.chmod(self.remote_rsync, 0o755)

    def _write_config(self):
        path = os.path.join(self.dir, "sshd_config")
        with open(path, "w") as conf:
            conf.write("\n".join([
                "ListenAddress 127.0.0.1",
                f"Port {self.port}",
                f"HostKey {self.dir}/host_ed25519",
                f"PidFile {self.dir}/sshd.pid",
                f"AuthorizedKeysFile {self.dir}/authorized_keys",
                "StrictModes no",
                "UsePAM yes",
                "PasswordAuthentication yes",
                "KbdInteractiveAuthentication yes",
                "PubkeyAuthentication yes",
                "PermitRootLogin no",
                f"AllowUsers {ACCOUNT}",
                "PrintMotd no",
                "LogLevel DEBUG1",  # for the negotiated cipher of each client
                "",
            ]))
        os.chmod(path, 0o600)
        return path

    def start(self):
        _prepare_account(self.password)
        os.makedirs("/run/sshd", exist_ok=True)
        self._write_files()
        for _ in range(5):
            self.port = util.free_loopback_port()
            config = self._write_config()
            output = open(self.sshd_log.path, "ab")
            self.process = subprocess.Popen(
                [SSHD, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                start_new_session=True, preexec_fn=util.die_with_parent)
            output.close()
            if util.wait_until(lambda: self.process.poll() is not None
                               or util.answers_with(self.port, b"SSH-2.0-"), 10):
                if self.process.poll() is None:
                    return
        raise RuntimeError(f"sshd did not start; see {self.sshd_log.path}")

    def hand_over(self, path):
        """Gives PATH and everything below it to the account, which the server-side rsync runs as."""
        account = pwd.getpwnam(ACCOUNT)
        util.run(["chown", "-R", f"{account.pw_uid}:{account.pw_gid}", path])

    def ssh_command(self):
        """rsync's -e: key log-in, no host key bookkeeping, no user configuration."""
        return (f"ssh -F /dev/null -i {shlex.quote(self.key)} -p {self.port} -o StrictHostKeyChecking=no "
                "-o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR")

    def remote(self, path):
        return f"{ACCOUNT}@127.0.0.1:{path}"

    def ciphers_since_mark(self):
        return sorted(set(f"{cipher} + {mac}" for cipher, mac in _CIPHER.findall(self.sshd_log.text())))

    def stop(self):
        util.stop_group(self.process)
