#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The layers include one way down: compiled as the build compiles it, each
# folder of src/ finds every header of its own layer and of the layers below
# it, and none of a layer above it or beside it.
#
# Usage: one_way_test.py <build dir> <source dir>
import json
import os
import shlex
import subprocess
import sys
import tempfile

# From the bottom up; a layer sees the layers of the rows before its own.
ORDER = [["base"], ["platform"], ["transport"], ["hci"], ["identify"],
         ["bcm", "ulx", "power"], ["board"], ["service"], ["shell"]]


def below(layer):
    seen = []
    for row in ORDER:
        if layer in row:
            return seen
        seen += row
    raise KeyError(layer)


def headers(source, layer):
    folder = os.path.join(source, "src", layer)
    return sorted("%s/%s" % (layer, name) for name in os.listdir(folder) if name.endswith(".h"))


def compile_flags(build, source, layer):
    """The command the build compiles a source of the layer with, less its file."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        for entry in json.load(f):
            if os.path.dirname(entry["file"]) == os.path.join(source, "src", layer):
                words = shlex.split(entry["command"])
                flags, skip = [], False
                for word in words:
                    if skip:
                        skip = False
                    elif word in ("-o", "-c"):
                        skip = True
                    else:
                        flags.append(word)
                return entry["directory"], flags
    raise LookupError("no source of layer %s in compile_commands.json" % layer)


def resolved(directory, flags, probe, wanted):
    """The headers of wanted that the preprocessor finds, by the -MM -MG listing."""
    with open(probe, "w") as f:
        f.writelines('#include "%s"\n' % h for h in wanted)
    run = subprocess.run(flags + ["-E", "-MM", "-MG", probe], cwd=directory,
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(flags[:1]), run.stderr))
    words = run.stdout.replace("\\\n", " ").split()
    return {h for h in wanted if any(w != h and w.endswith("/" + h) for w in words)}


def main():
    build, source = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    layers = [layer for row in ORDER for layer in row]
    folders = sorted(name for name in os.listdir(os.path.join(source, "src"))
                     if os.path.isdir(os.path.join(source, "src", name)))
    failures = []
    if folders != sorted(layers):
        failures.append("the folders of src/ %s are not the layers %s" % (folders, sorted(layers)))
    with tempfile.TemporaryDirectory() as work:
        probe = os.path.join(work, "probe.cpp")
        for layer in layers:
            directory, flags = compile_flags(build, source, layer)
            visible = set(below(layer) + [layer])
            for other in layers:
                wanted = headers(source, other)
                found = resolved(directory, flags, probe, wanted)
                if other in visible and found != set(wanted):
                    failures.append("%s cannot include %s" % (layer, sorted(set(wanted) - found)))
                if other not in visible and found:
                    failures.append("%s can include %s, a layer above or beside it" % (layer, sorted(found)))
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
