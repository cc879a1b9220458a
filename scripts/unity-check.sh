#!/usr/bin/env bash
# Finds the sources that cannot share a unity source with the rest of their
# target: file-scope names (anonymous namespaces, static functions and
# constants) defined again by another source of the same target, or calls
# that another source's names make ambiguous. Each target's sources, less
# those cmake/unity-skip.txt already lists, are put into one translation unit
# and checked for syntax only, so the answer holds however the batches fall.
#   scripts/unity-check.sh            prints the sources to list
#   scripts/unity-check.sh --write    adds them to cmake/unity-skip.txt, until every target passes
# UNITY_CHECK_DIR: the scratch build directory (configured, never built).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${UNITY_CHECK_DIR:-build-unity-check}
cmake -S . -B "$dir" -G Ninja -DKELVRA_UNITY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
exec python3 - "$PWD" "$dir" "${1:-}" <<'PY'
import json, os, re, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
root, build, mode = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
skipfile = os.path.join(root, "cmake/unity-skip.txt")
targets, commands = {}, {}
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    m = re.search(r" -o (\S+?)/CMakeFiles/([^/]+)\.dir/", e["command"])
    if not m or not e["file"].startswith(root + "/"):
        continue
    targets.setdefault(m.group(2), []).append(os.path.relpath(e["file"], root))
    commands[m.group(2)] = re.sub(r" -o \S+ -c \S+$", "", e["command"])
clash = ("redefinition", "ambiguous", "different kind", "conflicting declaration", "redeclared")

def listed():
    return {l.strip() for l in open(skipfile) if l.strip() and not l.startswith("#")}

def check(target, skip):
    files = [f for f in targets[target] if f not in skip]
    if len(files) < 2:
        return []
    unit = os.path.join(build, "unity-check-%s.cpp" % target)
    with open(unit, "w") as f:
        f.writelines('#include "%s/%s"\n' % (root, x) for x in files)
    p = subprocess.run(commands[target] + " -fsyntax-only -fmax-errors=50 -Wno-unused-function " + unit,
                       shell=True, capture_output=True, text=True, cwd=build)
    found, first = [], None
    for line in p.stderr.splitlines():
        m = re.match(r"(/\S+?):\d+:\d+: error: (.*)", line)
        if not m:
            continue
        f = os.path.relpath(m.group(1), root)
        if f not in files:
            continue
        first = first or f
        if any(k in m.group(2) for k in clash) and f not in found:
            found.append(f)
    return found or ([first] if first else [])

pending = sorted(targets)
while pending:
    skip = listed()
    with ThreadPoolExecutor(os.cpu_count()) as pool:
        results = list(pool.map(lambda t: (t, check(t, skip)), pending))
    pending = [t for t, found in results if found]
    for t, found in results:
        for f in found:
            print("%s: %s" % (t, f))
    if mode != "--write" or not pending:
        break
    with open(skipfile, "a") as out:
        out.writelines(f + "\n" for t, found in results for f in found)
sys.exit(1 if pending and mode != "--write" else 0)
PY
