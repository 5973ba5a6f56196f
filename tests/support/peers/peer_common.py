"""What every test peer shares: a free port on 127.0.0.1, the ready line, and the rule that
the peer ends when its parent goes away (standard input closed), so a failed or killed test
never leaves a server behind."""
import json
import os
import signal
import socket
import sys
import threading


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def announce(**fields):
    """Prints the one ready line the launcher waits for."""
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def stop_with_parent(on_stop):
    """Calls on_stop() and exits when standard input reaches its end or on SIGTERM/SIGINT."""
    def stop(*_):
        try:
            on_stop()
        finally:
            os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    def watch():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except Exception:
            pass
        stop()

    threading.Thread(target=watch, daemon=True).start()
