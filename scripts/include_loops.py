#!/usr/bin/env python3
"""Fails when the includes of a library run in a loop, of any length: among its modules, and
among the subsystem folders of the application. Dependencies run one way (the shared state
and event records at the root, each subsystem folder over the root and the folders below it).

A module is a header and the sources of the same name (a source without a header of its own,
such as pipeline_ocr.cpp or linux/shell_gtk.cpp, belongs to the module whose name starts it).
A module includes another when any of its files includes one of the other's headers; a folder
includes another when one of its files does. For every loop the report names its members and
enough loops through them to show each include that holds it together, with the files that
make each step.

    scripts/include_loops.py [tree]    the tree to check; the one holding this script by default
"""

import os
import re
import sys
from collections import deque

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def library_files(lib, prefix):
    inc = os.path.join(lib, "include", prefix)
    src = os.path.join(lib, "src")
    for top in (inc, src):
        for dirpath, _, names in os.walk(top):
            for name in sorted(names):
                if name.endswith((".cpp", ".hpp")):
                    yield os.path.join(dirpath, name)


def resolve(lib, prefix, file, included):
    """The library's own file a quoted include names, or None for one outside it."""
    candidates = []
    if included.startswith(prefix + "/"):
        candidates.append(os.path.join(lib, "include", included))
    candidates.append(os.path.join(os.path.dirname(file), included))
    candidates.append(os.path.join(lib, "src", included))
    for path in candidates:
        if os.path.isfile(path):
            return os.path.normpath(path)
    return None


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def module_namer(headers):
    stems = {stem(h) for h in headers}

    def module_of(path):
        s = stem(path)
        if s in stems:
            return s
        owners = [m for m in stems if s.startswith(m + "_")]
        return max(owners, key=len) if owners else s

    return module_of


def folder_namer(lib, prefix):
    roots = [os.path.join(lib, "include", prefix) + os.sep, os.path.join(lib, "src") + os.sep]

    def folder_of(path):
        rel = path
        for root in roots:
            if path.startswith(root):
                rel = path[len(root):]
                break
        parts = rel.split(os.sep)
        # The root files and the toolkit backends beside them are shared by every folder.
        if len(parts) == 1 or parts[0] == "linux":
            return "."
        return parts[0]

    return folder_of


def strongly_connected(graph):
    """Tarjan's components of more than one node, iteratively (no recursion limit)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def shortest_path(graph, start, goal, allowed):
    previous = {start: None}
    queue = deque([start])
    while queue:
        node = queue.popleft()
        if node == goal:
            path = []
            while node is not None:
                path.append(node)
                node = previous[node]
            return path[::-1]
        for nxt in sorted(graph.get(node, ())):
            if nxt in allowed and nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return None


def loops_report(lib, kind, edges):
    """edges: {(from, to): [files]}; returns the report lines of every loop among them."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    lines = []
    for component in strongly_connected(graph):
        members = set(component)
        lines.append(f"{lib}: {kind} {', '.join(component)} include each other in a loop")
        covered = set()
        for a in component:
            for b in sorted(graph[a] & members):
                if (a, b) in covered:
                    continue
                # The shortest loop through this include: it and the way back.
                cycle = [a] + shortest_path(graph, b, a, members)
                steps = list(zip(cycle, cycle[1:]))
                covered.update(steps)
                lines.append("  " + " -> ".join(cycle))
                for x, y in steps:
                    lines.append(f"    {x} -> {y}: {', '.join(edges[(x, y)])}")
    return lines


def check_library(lib, prefix, folders):
    files = list(library_files(lib, prefix))
    module_of = module_namer([f for f in files if f.endswith(".hpp")])
    folder_of = folder_namer(lib, prefix)
    modules, dirs = {}, {}
    for file in files:
        with open(file, encoding="utf-8", errors="replace") as text:
            includes = INCLUDE.findall(text.read())
        for included in includes:
            target = resolve(lib, prefix, file, included)
            if target is None:
                continue
            for table, name_of in ((modules, module_of),) + (((dirs, folder_of),) if folders else ()):
                a, b = name_of(file), name_of(target)
                if a != b:
                    names = table.setdefault((a, b), [])
                    if file not in names:
                        names.append(file)
    return loops_report(lib, "modules", modules) + loops_report(lib, "folders", dirs)


def main():
    os.chdir(sys.argv[1] if len(sys.argv) > 1 else ROOT)
    report = []
    report += check_library("apps/desktop/native", "quillmar/desktop", folders=True)
    report += check_library("libs/core", "quillmar/core", folders=False)
    report += check_library("libs/win", "quillmar/win", folders=False)
    if report:
        print("\n".join(report))
        print("include loops: move what the members need down to where all can include it, "
              "or let the upper one register a callback")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
