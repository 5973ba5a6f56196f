#!/usr/bin/env python3
"""The floor check: a folder of src/ includes only folders of its own floor or lower ones.

    check_floors.py [SRC_DIR]

Prints each include that climbs a floor as "file:line: …" and exits 1 when there is one;
exits 0 when the tree keeps to its floors. Also refuses, by the same rule, GTK, WebKit and
libsoup headers outside src/shell/, and bridge/ from imap/ or formats/.
"""
import os
import re
import sys

# The map of floors. A room of the map that does not exist yet keeps its floor here, so the
# first file written in it is checked at once.
FLOORS = {
    "util": 1, "config": 1, "http": 1, "embedded": 1,
    "runtime": 2, "db": 2, "net": 2, "formats": 2,
    "bridge": 3, "imap": 3,
    "operation_contract": 4, "spaces": 4, "keychain": 4, "sql_channel": 4, "plugins": 4,
    "ota": 4, "asset_protocol": 4, "asset_incidents": 4, "vantrel_http": 4,
    "mail": 4, "register": 4, "commands": 4,
    "desktop": 5,
    "shell": 6,
    "app": 7,
}
TOP_FILES = {"main.cpp": 7}  # files directly under src/
NEVER = {"imap": {"bridge"}, "formats": {"bridge"}}
DISPLAY_HEADERS = re.compile(r"^(gtk|gdk|webkit2|webkit|libsoup|JavaScriptCore|jsc)/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = (".cpp", ".hpp", ".h", ".cc", ".c", ".S", ".in")


def room_of(relative):
    parts = relative.split(os.sep)
    return parts[0] if len(parts) > 1 else None


def floor_of(relative):
    room = room_of(relative)
    if room is None:
        return TOP_FILES.get(relative)
    return FLOORS.get(room)


def check(src):
    problems = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src)
            shown = os.path.join(os.path.basename(os.path.normpath(src)), relative)
            own_room = room_of(relative)
            own = floor_of(relative)
            if own is None:
                problems.append(f"{shown}:1: le dossier « {own_room or relative} » n'a pas d'étage dans la carte (tools/check_floors.py)")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, target = m.groups()
                    if kind == "<":
                        if DISPLAY_HEADERS.match(target) and own_room != "shell":
                            problems.append(f"{shown}:{number}: <{target}> : seul src/shell/ touche GTK et WebKit")
                        continue
                    room = target.split("/")[0] if "/" in target else None
                    if room is None or room not in FLOORS:
                        continue  # a header of the same folder, or one outside src/
                    if room in NEVER.get(own_room, ()):
                        problems.append(f"{shown}:{number}: « {target} » : {own_room}/ n'inclut jamais {room}/")
                    elif FLOORS[room] > own:
                        problems.append(f"{shown}:{number}: « {target} » est à l'étage {FLOORS[room]}, "
                                        f"au-dessus de {own_room or relative} (étage {own})")
    return problems


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    problems = check(src)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} inclusion(s) hors des étages", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
