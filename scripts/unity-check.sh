#!/usr/bin/env bash
# Finds the sources that cannot share a unity source with the rest of their
# target: file-scope names (anonymous namespaces, static functions and
# constants) defined again by another source of the same target, calls
# that another source's names make ambiguous, or bare calls that another
# source's file-scope function would take over unseen (read from the sources,
# see hidden() below). Each target's sources, less
# those cmake/unity-skip.txt lists, are put into one translation unit and
# checked for syntax only, so the answer holds however the batches fall; so
# is each lane of listed sources (below).
#   scripts/unity-check.sh            prints the sources to list
#   scripts/unity-check.sh --write    adds them to cmake/unity-skip.txt, until every target passes
#   scripts/unity-check.sh --batches DIR
#                                     reads the batches written in the build directory DIR for the
#                                     calls above that a batch takes over unseen (no compiler; ctest's
#                                     unity_batches)
#   scripts/unity-check.sh --lanes    deals the listed sources of each target into lanes: sources
#                                     that clash with none of the others of their lane, batched
#                                     together ("path lane" in the list); the rest stay alone
# UNITY_CHECK_DIR: the scratch build directory (configured, never built);
# UNITY_CHECK_JOBS: compilers at once (3).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${UNITY_CHECK_DIR:-build-unity-check}
if [[ ${1:-} == --batches ]]; then
  dir=${2:?--batches takes the build directory}
else
  cmake -S . -B "$dir" -G Ninja -DKELVRA_UNITY=OFF -DKELVRA_PCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
exec python3 - "$PWD" "$dir" "${1:-}" <<'PY'
import json, os, re, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
root, build, mode = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
jobs = int(os.environ.get("UNITY_CHECK_JOBS", "3"))
skipfile = os.path.join(root, "cmake/unity-skip.txt")
targets, commands = {}, {}
for e in [] if mode == "--batches" else json.load(open(os.path.join(build, "compile_commands.json"))):
    m = re.search(r" -o (\S+?)/CMakeFiles/([^/]+)\.dir/", e["command"])
    if not m or not e["file"].startswith(root + "/"):
        continue
    targets.setdefault(m.group(2), []).append(os.path.relpath(e["file"], root))
    commands[m.group(2)] = re.sub(r" -o \S+ -c \S+$", "", e["command"])
clash = ("redefinition", "ambiguous", "different kind", "conflicting declaration", "redeclared")

def listed():
    """Every listed source and its lane (0: alone)."""
    out = {}
    for l in open(skipfile):
        p = l.split()
        if p and not l.startswith("#"):
            out[p[0]] = int(p[1]) if len(p) > 1 else 0
    return out


# Names a batch shares silently: a function at file scope in one source (in
# an anonymous namespace, or static) that another source of the batch calls
# by that bare name without declaring it, meaning a function of a header (the
# tests' shared helpers, say). Batched after it, the call finds the file-scope
# function first and goes there, with no error to show: the compile above
# cannot see it, so the sources are read for it. Reading is coarse (it may
# keep a pair apart that would have been harmless) but never misses a call
# written as name(...).
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "catch", "static_assert",
            "co_return", "throw", "new", "delete", "case", "else", "do", "defined", "noexcept", "requires", "typeid",
            "alignas", "operator", "template", "using", "static_cast", "dynamic_cast", "reinterpret_cast",
            "const_cast", "and", "or", "not", "void", "auto", "const", "constexpr", "inline", "static", "explicit"}
# Words that may stand before a call without declaring its name.
BEFORE_CALL = {"return", "co_return", "throw", "new", "delete", "case", "else", "do", "and", "or", "not"}
scanned = {}

def scan(rel):
    """A source's file-scope functions, the bare names it calls and the names it declares."""
    if rel in scanned:
        return scanned[rel]
    if not os.path.exists(os.path.join(root, rel)):  # generated, not made yet
        return set(), set(), set()
    t = open(os.path.join(root, rel), errors="replace").read()
    t = re.sub(r'R"([^(\s"]*)\((.*?)\)\1"', '""', t, flags=re.S)
    t = re.sub(r'//[^\n]*|/\*.*?\*/', ' ', t, flags=re.S)
    t = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', t)
    t = re.sub(r"'(?:\\.|[^'\\\n])*'", "''", t)
    t = re.sub(r'^\s*#[^\n]*(\\\n[^\n]*)*', ' ', t, flags=re.M)
    own, stack, last = set(), [], 0
    for m in re.finditer(r"[{};]", t):
        head, last = t[last:m.start()], m.end()
        if m.group() == "}":
            if stack:
                stack.pop()
            continue
        if m.group() == ";":
            continue
        at_file_scope = "block" not in stack
        ns = re.search(r"\bnamespace\s*([\w:]*)\s*$", head)
        if ns and at_file_scope:
            stack.append("ns" if ns.group(1) else "anon")
            continue
        h = head.strip()
        fn = re.search(r"(?<![\w:~])([A-Za-z_]\w*)\s*\([^{}]*\)\s*(?:const\b|noexcept\b|->[^{}]*)*\s*$", h)
        if (at_file_scope and fn and fn.group(1) not in KEYWORDS and not fn.group(1).isupper()
                and not re.match(r"(struct|class|union|enum)\b", h) and not re.search(r"[=\[]", h[:fn.start()])
                and ("anon" in stack or re.search(r"\bstatic\b", h[:fn.start()]))):
            own.add(fn.group(1))
        stack.append("block")
    calls = {m.group(1) for m in re.finditer(r"(?<![\w.:>~])([A-Za-z_]\w*)\s*\(", t)} - KEYWORDS
    declared = {m.group(2) for m in re.finditer(r"(?:(\w+)\s+|[>&*]\s*)([A-Za-z_]\w*)(?=\s*[(={;,)\[])", t)
                if m.group(1) not in BEFORE_CALL}
    declared |= set(re.findall(r"\busing\s+[\w:]*::(\w+)\s*;", t))
    declared |= set(re.findall(r"\b[A-Z]\w*::(\w+)\s*\(", t))  # a member of its own class, which its methods call
    scanned[rel] = (own, calls, declared)
    return scanned[rel]

def hidden(files):
    """The sources among files whose file-scope functions another of them calls unawares."""
    found = []
    for s in files:
        own = scan(s)[0]
        for t in files:
            if t != s and s not in found and (own & scan(t)[1]) - scan(t)[2]:
                found.append(s)
    return found

def check(target, files):
    """The sources among files that clash with another of them."""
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
    found += [f for f in hidden(files) if f not in found]
    return found or ([first] if first else [])

def groups(target, lanes):
    """The unlisted sources of target, then each lane's."""
    out = {0: [f for f in targets[target] if f not in lanes]}
    for f in targets[target]:
        if lanes.get(f, 0) > 0:
            out.setdefault(lanes[f], []).append(f)
    return out.values()

def deal(target, lanes):
    """Lanes for the listed sources of target: each lane the largest set the
    check finds clean, taken in turn from what is left."""
    rest = [f for f in targets[target] if f in lanes]
    out, lane = {}, 1
    while len(rest) >= 2:
        members = list(rest)
        while len(members) >= 2:
            found = check(target, members)
            if not found:
                break
            members = [m for m in members if m not in found]
        if len(members) >= 2:
            out.update((m, lane) for m in members)
            lane += 1
        rest = [f for f in rest if f not in members]
    # A source left alone may still share a batch with the sources of a lane
    # it does not clash with: the unlisted ones (it leaves the list) or a lane
    # dealt above.
    for f in [f for f in targets[target] if f in lanes and f not in out]:
        unlisted = [g for g in targets[target] if g not in lanes or out.get(g) == 0]
        for n in [0] + sorted(set(v for v in out.values() if v)):
            group = unlisted if n == 0 else [g for g, v in out.items() if v == n]
            if group and not check(target, group + [f]):
                out[f] = n
                break
    return out

if mode == "--batches":
    # cmake/modules.cmake writes a target's batches as unity/unity_<n>.cpp,
    # each including its sources by a path relative to itself.
    bad = 0
    for top, _, names in sorted(os.walk(build)):
        for name in sorted(n for n in names if top.endswith("/unity") and re.fullmatch(r"unity_\d+\.cpp", n)):
            batch = os.path.join(top, name)
            files = [os.path.relpath(os.path.normpath(os.path.join(top, m)), root)
                     for m in re.findall(r'^#include "([^"]+)"', open(batch).read(), flags=re.M)]
            for s in hidden(files):
                takers = [t for t in files if t != s and (scan(s)[0] & scan(t)[1]) - scan(t)[2]]
                print("%s: %s takes calls of %s (%s)" % (os.path.relpath(batch, build), s, ", ".join(takers),
                      ", ".join(sorted(set().union(*((scan(s)[0] & scan(t)[1]) - scan(t)[2] for t in takers))))))
                bad += 1
    sys.exit(1 if bad else 0)

if mode == "--lanes":
    lanes = listed()
    mine = [t for t in sorted(targets) if any(f in lanes for f in targets[t])]
    with ThreadPoolExecutor(jobs) as pool:
        dealt = {}
        for d in pool.map(lambda t: deal(t, lanes), mine):
            dealt.update(d)
    lines = [l for l in open(skipfile) if l.startswith("#") or not l.strip()]
    rows = sorted(lanes)
    with open(skipfile, "w") as out:
        out.writelines(lines)
        out.writelines(("%s %d\n" % (f, dealt[f])) if dealt.get(f) else (f + "\n") for f in rows if dealt.get(f, 1))
    print("%d of %d listed sources share a lane, %d leave the list" % (
        sum(1 for v in dealt.values() if v), len(rows), sum(1 for v in dealt.values() if not v)))
    sys.exit(0)

pending = sorted(targets)
while pending:
    lanes = listed()
    def run(t):
        return t, [f for g in groups(t, lanes) for f in check(t, g)]
    with ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(run, pending))
    pending = [t for t, found in results if found]
    for t, found in results:
        for f in found:
            print("%s: %s" % (t, f))
    if mode != "--write" or not pending:
        break
    # A clash found in a lane takes the source out of it: it is compiled alone.
    rows = dict(lanes)
    for t, found in results:
        rows.update((f, 0) for f in found)
    lines = [l for l in open(skipfile) if l.startswith("#") or not l.strip()]
    with open(skipfile, "w") as out:
        out.writelines(lines)
        out.writelines(("%s %d\n" % (f, n)) if n else (f + "\n") for f, n in sorted(rows.items()))
sys.exit(1 if pending and mode != "--write" else 0)
PY
