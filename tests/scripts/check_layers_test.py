#!/usr/bin/env python3
"""The include check on a copy of src/: the tree as it is passes; an include
planted against the layers and a module missing from the layer file each
make it fail, and so does a layer file that puts a module too low."""
import os, shutil, subprocess, sys, tempfile

root = sys.argv[1]
check = os.path.join(root, "scripts", "check_layers")
failures = []


def run(src, layers=None):
    cmd = [sys.executable, check, "--src", src]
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

    # protocol named below db: every include of db by protocol points upward.
    layers = os.path.join(tmp, "layers.txt")
    with open(os.path.join(root, "scripts", "layers.txt")) as f:
        names = [l for l in f.read().split("\n") if l and not l.startswith("#")]
    names.remove("protocol")
    names.insert(names.index("db"), "protocol")
    with open(layers, "w") as f:
        f.write("\n".join(names) + "\n")
    expect("layer file with protocol below db", run(src, layers=layers), 1,
           "includes db/lookup.h: db sits above protocol")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
