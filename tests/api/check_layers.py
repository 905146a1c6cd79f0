#!/usr/bin/env python3
"""Checks that the subsystems of src/ (its top-level folders) include each other without a cycle.

The data path runs one way (camera -> detection -> ROI -> fit -> table, with core beneath all): a
subsystem that includes a header of a second one while the second, directly or through others,
includes the first would tie the two into one. Sub-folders of one subsystem (core/device, detect/roi)
may include each other. Usage: check_layers.py SRC_DIR
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def subsystem_includes(src):
    """{subsystem: {subsystem it includes: an including file, for the message}}."""
    graph = {}
    for folder, _, files in os.walk(src):
        for name in files:
            path = os.path.join(folder, name)
            owner = os.path.relpath(path, src).split(os.sep)[0]
            if owner == name:  # a file directly in src/
                continue
            with open(path, errors="replace") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                resolved = next((p for p in (os.path.join(src, target), os.path.join(folder, target))
                                 if os.path.exists(p)), None)
                if resolved is None:  # a public header or a third-party one
                    continue
                used = os.path.relpath(os.path.normpath(resolved), src).split(os.sep)[0]
                if used != owner:
                    graph.setdefault(owner, {}).setdefault(used, os.path.relpath(path, src))
    return graph


def find_cycle(graph):
    """A list of subsystems forming a cycle, or None."""
    state = {}  # 1: on the current path, 2: done

    def visit(node, path):
        state[node] = 1
        for succ in sorted(graph.get(node, {})):
            if state.get(succ) == 1:
                return path[path.index(succ):] + [succ]
            if succ not in state:
                found = visit(succ, path + [succ])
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
    src = sys.argv[1]
    graph = subsystem_includes(src)
    if not graph:
        print(f"{src}: no subsystem includes another; is this the source folder?")
        return 1
    cycle = find_cycle(graph)
    if cycle:
        steps = [f"{a} -> {b} ({graph[a][b]})" for a, b in zip(cycle, cycle[1:])]
        print("subsystems include each other in a cycle:\n  " + "\n  ".join(steps))
        return 1
    print(f"{len(graph)} subsystems, {sum(len(v) for v in graph.values())} dependencies, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
