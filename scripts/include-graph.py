#!/usr/bin/env python3
"""Checks the #include graph of the folders of src/: no folder includes, directly or through
others, a folder that includes it back, net/ (with its sub-folders) includes nothing of ws/, and
the Secret Service client (auth/keyring.*, auth/keyringmodule.h, auth/secretservice/), which stores
bytes, includes nothing else of auth/ but the keyring's interface: the session calls it, never the
other way round.

    scripts/include-graph.py [--print]

A folder is a directory holding sources (src/net and src/net/module are two). --print shows
which folders each one includes. Exit status 1 names the cycle or the forbidden include.
"""
import pathlib
import re
import sys

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
FORBIDDEN = [("net", "ws")]  # (folder and its sub-folders, folder they may not include)
# (files whose path under src/ starts with this, what they may not include, the exceptions)
KEYRING_API = {"auth/keyring.h", "auth/keyringmodule.h"}
FORBIDDEN_FILES = [
    ("auth/keyring", "auth/", KEYRING_API),
    ("auth/secretservice/", "auth/", KEYRING_API | {"auth/secretservice/secretservice.h"}),
]


def folder_graph():
    graph = {}
    for source in SRC.rglob("*"):
        if source.suffix not in {".h", ".cpp", ".in"}:
            continue
        here = source.parent.relative_to(SRC).as_posix()
        edges = graph.setdefault(here, set())
        for target in INCLUDE.findall(source.read_text(encoding="utf-8")):
            if (SRC / target).exists():
                there = pathlib.PurePosixPath(target).parent.as_posix()
                if there != here:
                    edges.add(there)
    return graph


def forbidden_file_includes():
    found = []
    for source in sorted(SRC.rglob("*")):
        if source.suffix not in {".h", ".cpp", ".in"}:
            continue
        here = source.relative_to(SRC).as_posix()
        for prefix, banned, allowed in FORBIDDEN_FILES:
            if here.startswith(prefix):
                for target in INCLUDE.findall(source.read_text(encoding="utf-8")):
                    if target.startswith(banned) and target not in allowed:
                        found.append(f"src/{here} includes src/{target}")
    return found


def find_cycle(graph):
    state = {}  # 1: on the current path, 2: done

    def visit(node, path):
        state[node] = 1
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path + [nxt])
                if found:
                    return found
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def main():
    graph = folder_graph()
    if "--print" in sys.argv[1:]:
        for node in sorted(graph):
            print(f"{node} -> {', '.join(sorted(graph[node])) or '(nothing)'}")
    failed = False
    cycle = find_cycle(graph)
    if cycle:
        print("include cycle between folders of src/: " + " -> ".join(cycle), file=sys.stderr)
        failed = True
    for low, high in FORBIDDEN:
        for node, edges in graph.items():
            if node == low or node.startswith(low + "/"):
                for there in edges:
                    if there == high or there.startswith(high + "/"):
                        print(f"src/{node} includes src/{there}", file=sys.stderr)
                        failed = True
    for line in forbidden_file_includes():
        print(line, file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
