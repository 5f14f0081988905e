#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# CTest knows what each kernel guest uses, so that no run puts more guests on
# the machine than its cores carry: every guest/<name>_test.sh is kernel.<name>
# with PROCESSORS and a "cpus" resource group of 2 (the one host thread of its
# virtual CPUs and QEMU's main loop), the test presets name the resource file,
# and the file holds the machine's cores (2 at least, so a guest always fits).
#
# Usage: needs_test.py <ctest> <build dir> <source dir>; the build dir is a
# preset's (build/<preset>).
import json
import os
import subprocess
import sys

GUEST_PROCESSORS = 2


def main():
    ctest, build, source = sys.argv[1:4]
    preset = os.path.basename(os.path.normpath(build))
    failures = []
    shown = subprocess.run([ctest, "--show-only=json-v1", "-L", "^kernel$"], cwd=build,
                           capture_output=True, text=True, check=True)
    tests = {t["name"]: {p["name"]: p["value"] for p in t.get("properties", [])}
             for t in json.loads(shown.stdout)["tests"]}
    guest_dir = os.path.join(source, "tests", "kernel", "guest")
    guests = sorted(n[:-len("_test.sh")] for n in os.listdir(guest_dir) if n.endswith("_test.sh"))
    if not guests:
        failures.append("no guest scripts in " + guest_dir)
    for name in guests:
        want = GUEST_PROCESSORS
        props = tests.get("kernel." + name)
        if props is None:
            failures.append(f"kernel.{name}: not a test")
            continue
        if props.get("PROCESSORS") != want:
            failures.append(f"kernel.{name}: PROCESSORS {props.get('PROCESSORS')}, wanted {want}")
        groups = props.get("RESOURCE_GROUPS") or []
        asked = [(r.get(".type"), r.get("slots")) for g in groups for r in g.get("requirements", [])]
        if asked != [("cpus", want)]:
            failures.append(f"kernel.{name}: resource groups {asked}, wanted [('cpus', {want})]")

    with open(os.path.join(source, "CMakePresets.json"), encoding="utf-8") as f:
        presets = {p["name"]: p for p in json.load(f).get("testPresets", [])}
    resources = presets.get(preset, {}).get("execution", {}).get("resourceSpecFile", "")
    resources = resources.replace("${sourceDir}", source)
    if os.path.realpath(resources) != os.path.realpath(os.path.join(build, "tests", "resources.json")):
        failures.append(f"test preset {preset}: resource file {resources!r} is not this build's tests/resources.json")
    else:
        with open(resources, encoding="utf-8") as f:
            slots = [r["slots"] for r in json.load(f)["local"][0]["cpus"]]
        cores = max(os.cpu_count(), GUEST_PROCESSORS)
        if slots != [cores]:
            failures.append(f"{resources}: cpus {slots}, wanted [{cores}]")

    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
