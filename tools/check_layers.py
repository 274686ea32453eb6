#!/usr/bin/env python3
"""Checks every #include "..." under src/ against the layers written in src/README.md.

The layers are the lines of the block between "<!-- layers -->" and "<!-- /layers -->": one
module per line, lowest first, as "module: modules it may include". A module may always include
its own headers; a header whose name ends in _internal.h belongs to its module alone. The rules
themselves must point down: a module may only name modules on lines above its own.

    python3 tools/check_layers.py [SOURCE_DIR]

Prints every include that breaks a rule and exits 1, or prints a summary and exits 0.
"""
import os
import re
import sys


def read_layers(readme):
    text = open(readme, encoding="utf-8").read()
    match = re.search(r"<!-- layers -->(.*?)<!-- /layers -->", text, re.S)
    if not match:
        sys.exit(f"check_layers: no layers block in {readme}")
    layers = []
    for line in match.group(1).splitlines():
        line = line.strip().strip("`")
        if not line or line.startswith("```"):
            continue
        name, _, below = line.partition(":")
        layers.append((name.strip(), below.split()))
    return layers


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    layers = read_layers(os.path.join(src, "README.md"))
    floor = {name: i for i, (name, _) in enumerate(layers)}
    allowed = {name: set(below) for name, below in layers}
    problems = []
    for name, below in layers:
        for other in below:
            if other not in floor:
                problems.append(f"src/README.md: {name} may include {other}, which is no module")
            elif floor[other] >= floor[name]:
                problems.append(f"src/README.md: {name} may include {other}, which is not below")
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for folder in folders:
        if folder not in floor:
            problems.append(f"src/{folder}: a module folder missing from the layers")
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    count = 0
    for folder in folders:
        for base, _, files in os.walk(os.path.join(src, folder)):
            for file in sorted(files):
                if not file.endswith((".h", ".cpp", ".S")):
                    continue
                path = os.path.join(base, file)
                shown = os.path.relpath(path, root)
                for number, line in enumerate(open(path, encoding="utf-8"), 1):
                    found = include.match(line)
                    if not found:
                        continue
                    count += 1
                    target = found.group(1)
                    module = target.split("/")[0] if "/" in target else None
                    if module is None:
                        problems.append(f"{shown}:{number}: {target} is not named by its module")
                    elif module == folder:
                        continue
                    elif module not in floor:
                        problems.append(f"{shown}:{number}: {target} is in no module")
                    elif module not in allowed.get(folder, ()):
                        problems.append(
                            f"{shown}:{number}: {folder} may not include {target} "
                            f"({module} is not among {' '.join(sorted(allowed.get(folder, ()))) or 'nothing'})")
                    elif target.endswith("_internal.h"):
                        problems.append(f"{shown}:{number}: {target} is internal to {module}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_layers: {len(problems)} include(s) or rules break the layers")
        return 1
    print(f"check_layers: {count} includes in {len(folders)} modules follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
