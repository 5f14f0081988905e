# SPDX-License-Identifier: Apache-2.0
"""A small coverage-guided mutation fuzzer for the build's Python readers.

libFuzzer cannot reach Python, so the readers of scripts/gen-catalogue get
this: inputs are mutated from a seed corpus, lines of the reader's file that
an input reaches for the first time keep it in the corpus, and every input is
checked by the target's own invariant. A failing input is written to
crash-<target>-<n> and ends the run with status 1.
"""

import importlib.machinery
import importlib.util
import io
import os
import random
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "scripts", "gen-catalogue")

TOKENS = [b",", b"\n", b"#", b" ", b"0x", b"ff", b"100", b"zz", b"\r\n", b'"', b"\x00", b"\xff",
          b"A", b"MUR", b".hcd", b"_OS_", b"-1", b"1" * 40]


def load_generator():
    loader = importlib.machinery.SourceFileLoader("gen_catalogue", GENERATOR)
    module_spec = importlib.util.spec_from_loader("gen_catalogue", loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


def mutate(data, corpus, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        choice = rng.randrange(6)
        at = rng.randrange(len(data) + 1)
        if choice == 0 and data:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif choice == 1:
            data[at:at] = rng.choice(TOKENS)
        elif choice == 2 and data:
            del data[at:at + rng.randint(1, 16)]
        elif choice == 3:
            other = rng.choice(corpus)
            start = rng.randrange(len(other) + 1)
            data[at:at] = other[start:start + rng.randint(1, 64)]
        elif choice == 4 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        else:
            lines = bytes(data).split(b"\n")
            if lines:
                lines.insert(rng.randrange(len(lines) + 1), rng.choice(lines))
            data = bytearray(b"\n".join(lines))
    return bytes(data)


class Reached:
    """Lines of the generator's file that inputs reached."""

    def __init__(self):
        self.lines = set()
        self.new = False
        self.file = os.path.abspath(GENERATOR)

    def tracer(self, frame, event, arg):
        if os.path.abspath(frame.f_code.co_filename) != self.file:
            return None
        if event == "line" and frame.f_lineno not in self.lines:
            self.lines.add(frame.f_lineno)
            self.new = True
        return self.tracer


def run_once(check, data, reached):
    """The target's verdict on one input: None when its invariant holds, else why not."""
    err = io.StringIO()
    saved = sys.stderr
    sys.stderr = err
    reached.new = False
    sys.settrace(reached.tracer)
    try:
        with tempfile.TemporaryDirectory() as work:
            return check(data, work, err)
    except Exception:
        return traceback.format_exc()
    finally:
        sys.settrace(None)
        sys.stderr = saved


def main(name, check, argv):
    seconds = float(argv[1]) if len(argv) > 1 else 20
    seeds = argv[2] if len(argv) > 2 else os.path.join(HERE, "corpus", name)
    corpus = []
    for entry in sorted(os.listdir(seeds)) if os.path.isdir(seeds) else []:
        with open(os.path.join(seeds, entry), "rb") as f:
            corpus.append(f.read())
    if not corpus:
        corpus.append(b"")
    rng = random.Random(int(os.environ.get("PYFUZZ_SEED", "1")))
    reached = Reached()
    runs = 0
    end = time.monotonic() + seconds
    pending = list(corpus)
    while time.monotonic() < end:
        data = pending.pop() if pending else mutate(rng.choice(corpus), corpus, rng)
        verdict = run_once(check, data, reached)
        runs += 1
        if verdict:
            crash = "crash-%s-%d" % (name, runs)
            with open(crash, "wb") as f:
                f.write(data)
            sys.stderr.write("%s: invariant broken by %r (kept in %s):\n%s\n" % (name, data, crash, verdict))
            return 1
        if reached.new:
            corpus.append(data)
    print("Done %d runs in %d second(s): %d lines of gen-catalogue reached, corpus %d"
          % (runs, seconds, len(reached.lines), len(corpus)))
    return 0
