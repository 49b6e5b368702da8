#!/usr/bin/env python3
"""The include check on a copy of src/: the tree as it is passes; an include
planted against the layers, a module missing from the layer file, and a
tolerated include that no longer exists each make it fail."""
import os, shutil, subprocess, sys, tempfile

root = sys.argv[1]
check = os.path.join(root, "scripts", "check_layers")
failures = []


def run(src, allow=None, layers=None):
    cmd = [sys.executable, check, "--src", src]
    if allow is not None:
        cmd += ["--allow", allow]
    if layers is not None:
        cmd += ["--layers", layers]
    return subprocess.run(cmd, capture_output=True, text=True)


def expect(name, result, rc, text=""):
    if result.returncode != rc or text not in result.stderr:
        failures.append(f"{name}: rc {result.returncode}, stderr {result.stderr!r}")


with tempfile.TemporaryDirectory() as tmp:
    src = os.path.join(tmp, "src")
    shutil.copytree(os.path.join(root, "src"), src)
    expect("tree as it is", run(src), 0)

    planted = os.path.join(src, "core", "planted.cpp")
    with open(planted, "w") as f:
        f.write('#include "frontends/cgi.h"\n')
    expect("upward include", run(src), 1,
           "src/core/planted.cpp: includes frontends/cgi.h: frontends sits above core")
    expect("upward include closes a cycle", run(src), 1, "cycle between modules")
    os.remove(planted)

    os.makedirs(os.path.join(src, "stray"))
    with open(os.path.join(src, "stray", "x.cpp"), "w") as f:
        f.write('#include "core/conn.h"\n')
    expect("module not in the layer file", run(src), 1, "module not in layers.txt")
    shutil.rmtree(os.path.join(src, "stray"))

    allow = os.path.join(tmp, "allow.txt")
    shutil.copy(os.path.join(root, "scripts", "layers_allow.txt"), allow)
    with open(allow, "a") as f:
        f.write("src/core/conn.cpp frontends/cgi.h\n")
    expect("stale tolerated include", run(src, allow=allow), 1,
           "stale entry src/core/conn.cpp frontends/cgi.h")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
