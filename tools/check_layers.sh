#!/usr/bin/env bash
# Fails when an #include under src/ goes from a lower layer to a higher one, or
# when the includes between folders form a cycle. The layers, bottom to top:
#   base < sequence < stats < seed < align < hits < postproc < output < driver
# A file sits in the layer of its folder, except any placed elsewhere in
# PLACED below (each with the reason). Reads only the #include "..." lines.
#   tools/check_layers.sh [source root]      (default: the repository root)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
exec /usr/bin/python3 - "$root" <<'EOF'
import os, re, sys

root = sys.argv[1]
LAYERS = ["base", "sequence", "stats", "seed", "align", "hits",
          "postproc", "output", "driver"]
# Files placed in another layer than their folder's, each with its reason (none now).
PLACED = {}
rank = {layer: k for k, layer in enumerate(LAYERS)}
include = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

def unit_of(path):
    """The layer a file (path relative to src/) belongs to, or None."""
    if path in PLACED:
        return PLACED[path]
    folder = path.split("/", 1)[0]
    return folder if folder in rank and "/" in path else None

src = os.path.join(root, "src")
faults = []
edges = {}
count = 0
files = 0
for directory, _, names in sorted(os.walk(src)):
    for name in sorted(names):
        if not name.endswith((".h", ".cpp")):
            continue
        path = os.path.relpath(os.path.join(directory, name), src)
        files += 1
        own = unit_of(path)
        if own is None:
            faults.append(f"{path}: not in a layer folder ({', '.join(LAYERS)})")
            continue
        with open(os.path.join(src, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = include.match(line)
                if not match:
                    continue
                count += 1
                target = match.group(1)
                other = unit_of(target)
                if other is None:
                    faults.append(f"{path}:{number}: includes \"{target}\", which is in no layer")
                elif rank[other] > rank[own]:
                    faults.append(f"{path}:{number}: {own} includes \"{target}\" of the higher "
                                  f"layer {other}")
                if other is not None and other != own:
                    edges.setdefault(own, set()).add(other)

# A cycle between folders, searched depth first over the folder graph.
state = {}
def visit(unit, trail):
    state[unit] = "open"
    for other in sorted(edges.get(unit, ())):
        if state.get(other) == "open":
            cycle = trail[trail.index(other):] + [other]
            faults.append("cycle between folders: " + " -> ".join(cycle))
        elif other not in state:
            visit(other, trail + [other])
    state[unit] = "done"
for unit in sorted(edges):
    if unit not in state:
        visit(unit, [unit])

if faults:
    for fault in faults:
        print("check_layers: " + fault, file=sys.stderr)
    sys.exit(1)
print(f"check_layers: {count} includes in {files} files, none upwards, no cycle between folders")
EOF
