#!/usr/bin/env python3
"""tinyproxy as a test peer: a forward HTTP proxy (with CONNECT tunnels) on 127.0.0.1 and a
free port, run in the foreground from its own configuration file; no system service is used.

    tinyproxy.py --work DIR

Writes DIR/tinyproxy.conf, logs every connection and request to DIR/tinyproxy.log, prints
{"port": N, "log": "…"} once the proxy accepts connections, and stops (with tinyproxy) when
standard input ends.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import announce, free_port, stop_with_parent, terminate, wait_listening  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    port = free_port()
    log = os.path.join(args.work, "tinyproxy.log")
    conf = os.path.join(args.work, "tinyproxy.conf")
    open(log, "a").close()
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 60\nLogFile \"{log}\"\nLogLevel Info\n"
                "MaxClients 50\nAllow 127.0.0.1\nDisableViaHeader Yes\n")
    proxy = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=sys.stderr)

    stop_with_parent(lambda: terminate(proxy, 3))
    wait_listening(proxy, port, "tinyproxy", 20, 3)
    announce(port=port, log=log)
    proxy.wait()


if __name__ == "__main__":
    main()
