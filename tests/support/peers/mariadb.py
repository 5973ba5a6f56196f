#!/usr/bin/env python3
"""MariaDB as a test peer: the server of the Debian package run in the foreground on its own
data folder, 127.0.0.1, a free port and its own socket. The package's system service is
neither used nor needed.

    mariadb.py --work DIR

Makes DIR/data with mariadb-install-db (root without password, reachable only from this
machine), starts mariadbd, prints {"port": N, "socket": "…", "pid": P, "data": "…"} once the
server accepts connections on its port, and stops the server when standard input ends.
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import announce, free_port, stop_with_parent, terminate, wait_listening  # noqa: E402


def program(name):
    for folder in ("/usr/sbin", "/usr/bin"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    found = shutil.which(name)
    if not found:
        sys.stderr.write(f"{name} introuvable : installer mariadb-server (make deps)\n")
        sys.exit(1)
    return found


# Small buffers and no durability: a throw-away server for tests.
SERVER_OPTIONS = [
    "--no-defaults",
    "--bind-address=127.0.0.1",
    "--skip-name-resolve",
    "--skip-log-bin",
    "--innodb-buffer-pool-size=256M",
    "--innodb-log-file-size=16M",
    "--innodb-flush-log-at-trx-commit=2",
    "--performance-schema=OFF",
    "--max-allowed-packet=64M",
    "--open-files-limit=4096",
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    data = os.path.join(work, "data")
    os.makedirs(work, exist_ok=True)
    install_log = os.path.join(work, "install.log")
    # Its own folder for temporary tables: servers started side by side in /tmp remove each
    # other's files there.
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    with open(install_log, "w") as log:
        done = subprocess.run(
            [program("mariadb-install-db"), "--no-defaults", f"--datadir={data}", "--user=root",
             "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve",
             f"--tmpdir={tmp}"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        with open(install_log) as log:
            sys.stderr.write(f"mariadb-install-db a échoué ({done.returncode}) :\n{log.read()}\n")
        sys.exit(1)

    port = free_port()
    sock = os.path.join(work, "mariadb.sock")
    error_log = os.path.join(work, "mariadbd.err")
    server = subprocess.Popen(
        [program("mariadbd"), *SERVER_OPTIONS, f"--datadir={data}", f"--port={port}", f"--socket={sock}",
         f"--pid-file={os.path.join(work, 'mariadbd.pid')}", f"--log-error={error_log}", f"--tmpdir={tmp}", "--user=root"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=sys.stderr)

    def why_stopped():
        with open(error_log, errors="replace") as log:
            return f" :\n{log.read()}"

    stop_with_parent(lambda: terminate(server, 20))
    wait_listening(server, port, "mariadbd", 60, 20, why_stopped)
    announce(port=port, socket=sock, pid=server.pid, data=data)
    server.wait()


if __name__ == "__main__":
    main()
