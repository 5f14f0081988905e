#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Arbitrary bytes as a regulatory table file: the reader either returns the
210-byte table (two zero bytes, the sixteen group numbers, then per group its
sixteen values and sixteen zeros, the values those of the file) or stops with
one "gen-catalogue: " line naming the file; never a Python error."""

import os
import sys

import pyfuzz

GEN = pyfuzz.load_generator()


def check(data, work, err):
    with open(os.path.join(work, "t.txt"), "wb") as f:
        f.write(data)
    try:
        table = GEN.read_regulatory(work, "t")
    except SystemExit as stop:
        text = err.getvalue()
        if stop.code != 1 or not text.startswith("gen-catalogue: " + os.path.join(work, "t.txt")) \
                or text.count("\n") != 1:
            return "stopped with %r and %r" % (stop.code, text)
        return None
    if len(table) != 210 or table[:18] != bytes(2) + bytes(range(16)):
        return "table %r" % table
    values = [line.split() for line in data.decode().splitlines() if line.strip() and not line.startswith("#")]
    for g, group in enumerate(values):
        block = table[18 + 32 * g:18 + 32 * (g + 1)]
        if list(block[:16]) != [int(w, 16) for w in group] or block[16:] != bytes(16):
            return "group %d of %r" % (g, table)
    return None


if __name__ == "__main__":
    sys.exit(pyfuzz.main("regulatory_fuzz", check, sys.argv))
