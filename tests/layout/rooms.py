#!/usr/bin/python3
"""The rooms of the chain service (ca/) stand in one order, bottom to top:

    rules, contract, txbuild, flow, blocks, sync, service, console

(the service is ca/*.cpp and ca/*.h). A room may use the rooms below it,
never one above it.

    rooms.py includes SOURCE_DIR
        No file of a room, and no test of a room (tests/ca/<room>/), includes
        a header of a room above it, and no file of ca/ includes a header of
        the HTTP API (api/), which stands above the chain service.
    rooms.py links SOURCE_DIR BINARY_DIR
        No object of a room's library (libzav_ca_<room>.a) needs a symbol
        that only a room above it, the HTTP API or the start-up defines. The
        service and the console, which call each other, are the one group
        allowed above the sync room.

Prints every offence and exits 1 when there is one.
"""
import os
import re
import subprocess
import sys

ROOMS = ["rules", "contract", "txbuild", "flow", "blocks", "sync", "service", "console"]
# The modules below the chain service, which every room may use.
BELOW = ["common", "include", "utils", "proto", "db", "mpt", "evm", "net"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:ca|tests/ca)/[^"]+)"', re.M)
API_INCLUDE = re.compile(r'^\s*#\s*include\s+"(api/[^"]+)"', re.M)


def room_of_path(path):
    """The room of a path below ca/ or tests/ca/ ("ca/x/..." or "ca/x.h")."""
    parts = path.split("/")
    if parts[0] == "tests":
        parts = parts[1:]
    if len(parts) == 2:
        return "service"
    return parts[1] if parts[1] in ROOMS else None


def files_of(top, room):
    """(path relative to the source tree) of every source file of the room."""
    out = []
    for base in ("ca", "tests/ca"):
        folder = os.path.join(top, base) if room == "service" and base == "ca" else os.path.join(top, base, room)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            full = os.path.join(folder, name)
            if os.path.isfile(full) and name.endswith((".cpp", ".h")):
                out.append(os.path.relpath(full, top))
    return out


def check_includes(top):
    offences = []
    for base in ("ca", "tests/ca"):
        # The service is ca/ itself; its tests are a folder of their own.
        known = set(ROOMS) - {"service"} if base == "ca" else set(ROOMS) | {"fixtures"}
        for name in sorted(os.listdir(os.path.join(top, base))):
            if os.path.isdir(os.path.join(top, base, name)) and name not in known:
                offences.append(f"{base}/{name}/ is no room of the order {ROOMS}: place it in tests/layout/rooms.py")
    for level, room in enumerate(ROOMS):
        for path in files_of(top, room):
            with open(os.path.join(top, path), encoding="utf-8") as f:
                text = f.read()
            if path.startswith("ca/"):
                for included in API_INCLUDE.findall(text):
                    offences.append(f"{path} ({room}) includes {included} (the HTTP API, above the chain service)")
            for included in INCLUDE.findall(text):
                target = room_of_path(included)
                if target is None:
                    offences.append(f"{path}: {included} is in no room")
                elif ROOMS.index(target) > level:
                    offences.append(f"{path} ({room}) includes {included} ({target}, above it)")
    return offences


def symbols(archive, defined):
    """Symbols an archive defines (strong ones) or needs, per object."""
    args = ["nm", "-g", "--defined-only" if defined else "--undefined-only", archive]
    text = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    per_object, current = {}, None
    for line in text.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            current = line[:-1]
            per_object[current] = set()
            continue
        fields = line.split()
        if defined and len(fields) == 3 and fields[1] in "TDBR":
            per_object[current].add(fields[2])
        elif not defined and len(fields) == 2 and fields[0] == "U":
            per_object[current].add(fields[1])
    return per_object


def check_links(top, build):
    offences = []
    archives = {room: os.path.join(build, "ca", f"libzav_ca_{room}.a") for room in ROOMS}
    for module in BELOW + ["api", "main"]:
        archives[module] = os.path.join(build, module, f"libzav_{module}.a")
    for name, path in archives.items():
        if not os.path.isfile(path):
            return [f"{path} is missing: build the tree first"]
    owner = {}
    for name in BELOW + ROOMS + ["api", "main"]:
        for objects in symbols(archives[name], True).values():
            for symbol in objects:
                owner.setdefault(symbol, name)
    for level, room in enumerate(ROOMS):
        for obj, needed in symbols(archives[room], False).items():
            for symbol in sorted(needed):
                where = owner.get(symbol)
                if where is None or where in BELOW:
                    continue
                if where in ROOMS and ROOMS.index(where) <= level:
                    continue
                # The two top rooms call each other.
                if room in ("service", "console") and where in ("service", "console"):
                    continue
                offences.append(f"libzav_ca_{room}.a({obj}) ({room}) needs {symbol} of {where}")
    return offences


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("includes", "links"):
        print(__doc__)
        return 2
    top = sys.argv[2]
    if sys.argv[1] == "includes":
        offences = check_includes(top)
    else:
        if len(sys.argv) < 4:
            print(__doc__)
            return 2
        offences = check_links(top, sys.argv[3])
    for offence in offences:
        print(offence)
    print(f"{len(offences)} offence(s)")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
