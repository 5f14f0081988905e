#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Arbitrary bytes as the catalogue manifest: the reader either returns rows
that each hold together (the hash is the SHA-1 of the board, a known vendor, a
boot variant letter, a file name of the row's chip and board, a regulatory
name usable as a file and C name) or stops with one "gen-catalogue: " line
naming the file; never a Python error."""

import hashlib
import os
import re
import sys

import pyfuzz

GEN = pyfuzz.load_generator()


def check(data, work, err):
    path = os.path.join(work, "manifest.csv")
    with open(path, "wb") as f:
        f.write(data)
    try:
        rows = GEN.read_manifest(path)
    except SystemExit as stop:
        text = err.getvalue()
        if stop.code != 1 or not text.startswith("gen-catalogue: " + path) or text.count("\n") != 1:
            return "stopped with %r and %r" % (stop.code, text)
        return None
    for row in rows:
        if hashlib.sha1(row["board"].encode()).hexdigest() != row["product_hash"]:
            return "row %r: hash" % row
        if row["vendor"] not in GEN.CHIPS_VENDORS or row["boot_variant"] not in list(GEN.VARIANTS):
            return "row %r: vendor or variant" % row
        if not row["file_name"].startswith(row["chip"] + "_") or ("_%s_OS_" % row["board"]) not in row["file_name"]:
            return "row %r: file name" % row
        if not re.fullmatch(r"[A-Za-z0-9_]*", row["regulatory"] or ""):
            return "row %r: regulatory name" % row
    return None


if __name__ == "__main__":
    sys.exit(pyfuzz.main("manifest_fuzz", check, sys.argv))
