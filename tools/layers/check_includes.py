#!/usr/bin/env python3
"""Fails on an #include that points up a layer.

Reads the CMake target graph from a configured build folder (the file API's
code model, which the top CMakeLists.txt asks for) and checks every C++ file
of the tree: each header of ours that a file includes must belong to the
file's own target or to a target that target links, directly or not. A
header belongs to the targets that list it (a header-only library lists its
headers), else to those that compile a source in its folder, else to those
its folder's CMakeLists.txt defines, searched upward from its folder.

Usage: tools/layers/check_includes.py BUILD_DIR   (prints the offending
includes, exits 1 when there is one; --list prints every include checked)
"""

import json
import os
import re
import subprocess
import sys
from collections import defaultdict

# A test program that replaces a layer by a stand-in keeps that layer's
# header: it may include it without linking the library.
STANDS_IN = {
    # the real start-up over a stand-in backend (src/shell/tests/stub_backend)
    "calvane-probe": {"calvane_backend"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def load_codemodel(build):
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    if not os.path.isdir(reply):
        # scripts/build writes the query before the first configure; CMake
        # answers a query only when it exists before configuring.
        sys.exit(f"{reply} is missing: configure the build folder with scripts/build (or once more)")
    index = max(f for f in os.listdir(reply) if f.startswith("index-"))
    with open(os.path.join(reply, index)) as f:
        objects = json.load(f)["objects"]
    codemodel = next(o for o in objects if o["kind"] == "codemodel")
    with open(os.path.join(reply, codemodel["jsonFile"])) as f:
        model = json.load(f)
    config = model["configurations"][0]
    source_root = model["paths"]["source"]
    targets = {}
    for ref in config["targets"]:
        with open(os.path.join(reply, ref["jsonFile"])) as f:
            targets[ref["id"]] = json.load(f)
    return source_root, config, targets


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    listing = "--list" in sys.argv
    if len(args) != 1:
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    root, config, targets = load_codemodel(build)

    name = {tid: t["name"] for tid, t in targets.items()}
    deps = {t["name"]: {name[d["id"]] for d in t.get("dependencies", []) if d["id"] in name}
            for t in targets.values()}

    def closure(target):
        seen, todo = set(), [target]
        while todo:
            for d in deps.get(todo.pop(), ()):
                if d not in seen:
                    seen.add(d)
                    todo.append(d)
        return seen

    reach = {t: closure(t) | {t} | STANDS_IN.get(t, set()) for t in deps}

    # Folder -> targets compiling a source there; folder -> targets defined there.
    compiled_in = defaultdict(set)
    listed = defaultdict(set)
    include_roots = set()
    for t in targets.values():
        if t["type"] == "UTILITY":
            continue
        for s in t.get("sources", []):
            path = os.path.normpath(os.path.join(root, s["path"]))
            if path.startswith(root + os.sep) and not path.startswith(build + os.sep):
                listed[path].add(t["name"])
                if not path.endswith((".h", ".hpp")):
                    compiled_in[os.path.dirname(path)].add(t["name"])
        for group in t.get("compileGroups", []):
            for inc in group.get("includes", []):
                include_roots.add(os.path.normpath(inc["path"]))
    defined_in = defaultdict(set)
    for directory in config["directories"]:
        folder = os.path.normpath(os.path.join(root, directory["source"]))
        for index in directory.get("targetIndexes", []):
            t = config["targets"][index]
            # A library that lists its headers owns those alone.
            kind = targets[t["id"]]["type"]
            if kind != "UTILITY" and not (kind == "INTERFACE_LIBRARY" and targets[t["id"]].get("sources")):
                defined_in[folder].add(t["name"])

    def owners(path):
        if path in listed:
            return listed[path]
        folder = os.path.dirname(path)
        while folder.startswith(root):
            if compiled_in.get(folder):
                return compiled_in[folder]
            if defined_in.get(folder):
                return defined_in[folder]
            folder = os.path.dirname(folder)
        return set()

    roots = sorted(r for r in include_roots if r.startswith(root + os.sep) and not r.startswith(build))
    files = subprocess.run(["git", "-C", root, "ls-files", "*.cpp", "*.h", "*.cc", "*.hpp"],
                           check=True, capture_output=True, text=True).stdout.split()
    faults = []
    checked = 0
    for rel in files:
        path = os.path.join(root, rel)
        mine = owners(path)
        if not mine:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for quote, header in INCLUDE.findall(text):
            bases = ([os.path.dirname(path)] if quote == '"' else []) + roots
            found = next((os.path.normpath(os.path.join(b, header)) for b in bases
                          if os.path.isfile(os.path.join(b, header))), None)
            if found is None or not found.startswith(root + os.sep):
                continue  # a system or generated header
            theirs = owners(found)
            checked += 1
            ok = not theirs or any(o in reach.get(m, {m}) for m in mine for o in theirs)
            if listing:
                print(f"{rel}: {os.path.relpath(found, root)} ({'ok' if ok else 'UP'})")
            if not ok:
                faults.append(f"{rel} includes {os.path.relpath(found, root)}: "
                              f"{', '.join(sorted(mine))} link(s) none of {', '.join(sorted(theirs))}")
    for line in faults:
        print(line)
    print(f"{checked} includes of ours in {len(files)} files checked against the target graph; "
          f"{len(faults)} point up a layer")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
