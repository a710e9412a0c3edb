#!/usr/bin/env python3
"""check-layers.py: fails when a folder includes a folder above its layer.

Every quoted #include of a tracked .cpp/.h file is resolved to the tracked
file it names (beside the including file first, then the one tracked path
that ends in the included name). Each file belongs to the folder of the
longest prefix below; an include from one folder into another is an arrow.
The script fails on an arrow the rules forbid, on an include that names
more than one file, on a cycle between folders, and on two files of one
name (main.cpp aside). Tests, fuzz
drivers and benchmarks may include what they test, so arrows from them are
not checked (except the rule that vtl/image's own fuzz driver stays out of
the top-level fuzz/ folder).

Usage: scripts/check-layers.py [--graph]   (--graph prints the arrows)
"""
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import PurePosixPath

# Folders, longest prefix first wins.
FOLDERS = [
    "vtl/include", "vtl/common", "vtl/port", "vtl/link", "vtl/image/fuzz",
    "vtl/image", "vtl/api", "devcore", "devsim", "firmware", "qemudev",
    "host", "engine", "record", "linedb", "vtlflash", "vtlcli", "station", "mkimage",
    "ports",
    "tests", "bench", "fuzz", "demo",
]

# (from, to): the arrows no file may draw. The library's layers stack as
# vtl/port < vtl/link < vtl/api; the engine is below its front ends; the
# host helpers are below the engine; the image builder and the port lister
# are front ends of the library alone.
FORBIDDEN = [
    ("vtl/port", "vtl/link"), ("vtl/port", "vtl/api"),
    ("vtl/link", "vtl/api"),
    ("vtl/common", "vtl/port"), ("vtl/common", "vtl/link"),
    ("vtl/common", "vtl/api"), ("vtl/common", "vtl/image"),
    ("vtl/image", "vtl/link"), ("vtl/image", "vtl/port"),
    ("vtl/image", "vtl/api"),
    ("engine", "vtlflash"), ("engine", "station"),
    ("host", "engine"), ("host", "vtlflash"), ("host", "station"),
    # record/ turns the engine's outcome into a record (outcome_record.h);
    # the engine itself knows nothing of records.
    ("engine", "record"), ("record", "vtlflash"), ("record", "station"),
    ("mkimage", "engine"), ("mkimage", "vtlflash"), ("mkimage", "station"),
    ("ports", "engine"), ("ports", "vtlflash"), ("ports", "station"),
    ("vtlflash", "station"), ("station", "vtlflash"),
    ("vtlcli", "vtlflash"), ("vtlcli", "station"), ("engine", "vtlcli"),
    ("vtlflash", "vtlcli"), ("station", "vtlcli"),
    # The line database (vtl-db, the station's store) is below the station
    # and beside the engine: it keeps records, it does not flash.
    ("linedb", "station"), ("linedb", "engine"), ("linedb", "vtlflash"),
    ("linedb", "vtlcli"), ("record", "linedb"), ("engine", "linedb"),
    ("vtl/image/fuzz", "fuzz"),
]
# Whatever is above the C functions reaches the library only through them.
LIBRARY_INSIDE = ["vtl/common", "vtl/port", "vtl/link", "vtl/api"]
ABOVE_LIBRARY = ["host", "engine", "vtlflash", "record", "linedb"]
FORBIDDEN += [(a, b) for a in ABOVE_LIBRARY for b in LIBRARY_INSIDE]
# The station also opens a unit's port itself to watch its boot output, as
# the vtl command's monitor does: the port layer, never the link.
FORBIDDEN += [("station", b) for b in ["vtl/link", "vtl/api", "vtl/common"]]
# The vtl command, like vtl-ports, opens ports itself (a monitor, the port
# search) but reaches the link through the C functions only.
FORBIDDEN += [("vtlcli", b) for b in ["vtl/link", "vtl/api", "vtl/common"]]
# The image builder works on the image parts (vtl/image, vtl/common) alone.
FORBIDDEN += [("mkimage", b) for b in ["vtl/port", "vtl/link", "vtl/api"]]
# The device end is freestanding: it includes nothing of the host side.
FORBIDDEN += [("devcore", b) for b in FOLDERS if b != "devcore"]

# Arrows from these folders are not checked (beyond the rules they appear in).
UNCHECKED = {"tests", "bench", "fuzz", "demo"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    for f in FOLDERS:
        if path == f or path.startswith(f + "/"):
            return f
    return None


def is_test(path):
    parts = PurePosixPath(path).parts
    return "tests" in parts or folder_of(path) in UNCHECKED


def main():
    files = subprocess.run(["git", "ls-files", "*.cpp", "*.h", "*.c"],
                           capture_output=True, text=True,
                           check=True).stdout.split()
    tracked = set(files)
    by_suffix = defaultdict(list)
    for f in files:
        parts = PurePosixPath(f).parts
        for i in range(len(parts)):
            by_suffix["/".join(parts[i:])].append(f)

    faults = []
    # One file per name: a name says which side it is on (every program
    # has its own main.cpp).
    seen = defaultdict(list)
    for f in files:
        seen[PurePosixPath(f).name].append(f)
    for name, where in sorted(seen.items()):
        if len(where) > 1 and name != "main.cpp":
            faults.append(f"{name} exists {len(where)} times: {', '.join(where)}")

    arrows = defaultdict(set)  # (from, to) -> example lines
    # A folder of code the rules do not know yet: said, not failed, so that
    # a new front end lands; give it its place in FOLDERS and FORBIDDEN.
    unknown = sorted({str(PurePosixPath(f).parent) for f in files
                      if folder_of(f) is None and "/" in f})
    for u in unknown:
        print(f"check-layers: {u}/ has no place in the layers yet",
              file=sys.stderr)
    for src in files:
        with open(src, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for m in INCLUDE.finditer(text):
            name = m.group(1)
            beside = str(PurePosixPath(src).parent / name)
            beside = str(PurePosixPath(beside))
            if beside in tracked:
                target = beside
            else:
                hits = by_suffix.get(name, [])
                if len(hits) != 1:
                    # Generated headers and system-like headers are not ours.
                    if hits:
                        faults.append(f"{src}: include \"{name}\" names "
                                      f"{len(hits)} files: {', '.join(hits)}")
                    continue
                target = hits[0]
            a, b = folder_of(src), folder_of(target)
            if a is None or b is None or a == b:
                continue
            if is_test(src) and (a, b) != ("vtl/image/fuzz", "fuzz"):
                continue
            arrows[(a, b)].add(f"{src} -> {target}")

    forbidden = set(FORBIDDEN)
    for (a, b), where in sorted(arrows.items()):
        if (a, b) in forbidden:
            for w in sorted(where):
                faults.append(f"{a} must not include {b}: {w}")

    # A cycle between folders (checked arrows only).
    graph = defaultdict(set)
    for (a, b) in arrows:
        if a not in UNCHECKED and a != "vtl/image/fuzz":
            graph[a].add(b)
    state = {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph[node]):
            if state.get(nxt) == 1:
                cycle = stack[stack.index(nxt):] + [nxt]
                faults.append("cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node, [])

    if "--graph" in sys.argv:
        for (a, b) in sorted(arrows):
            print(f"{a} -> {b}")
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"check-layers: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
