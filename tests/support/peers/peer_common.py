"""What every test peer shares: a free port on 127.0.0.1, the ready line, and the rule that
the peer ends when its parent goes away (standard input closed), so a failed or killed test
never leaves a server behind."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time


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


def accepts(port):
    """Whether something accepts connections on 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def terminate(process, grace):
    """Stops a server process: SIGTERM, then SIGKILL after `grace` seconds."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_listening(process, port, name, seconds, grace, why_stopped=lambda: ""):
    """Waits until `process` accepts connections on `port`; exits the peer with a message on
    standard error when it stops first or does not listen within `seconds`."""
    deadline = time.monotonic() + seconds
    while not accepts(port):
        if process.poll() is not None:
            sys.stderr.write(f"{name} s'est arrêté ({process.returncode}){why_stopped()}\n")
            sys.exit(1)
        if time.monotonic() > deadline:
            terminate(process, grace)
            sys.stderr.write(f"{name} n'écoute pas\n")
            sys.exit(1)
        time.sleep(0.05)
