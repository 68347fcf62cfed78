#!/usr/bin/python3
"""Stands in for FVX's Java: records its arguments, folder and environment in calls.jsonl beside
it, then acts on the input's bytes: "FAIL-ENCRYPTED" prints FVX's refusal and exits 1,
"FAIL-OOM" dies like Java out of memory, "NO-OUTPUT" exits 0 writing nothing, "EXIT-7" exits 7;
otherwise writes a changed copy of the input and a log."""

import json
import os
import sys

here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
args = sys.argv[1:]
with open(os.path.join(here, "calls.jsonl"), "a") as f:
    f.write(json.dumps({"args": args, "cwd": os.getcwd(),
                        "env": {k: v for k, v in os.environ.items() if "JAVA" in k}}) + "\n")
opts = {args[i]: args[i + 1] for i in range(len(args) - 1) if args[i] in ("-i", "-o", "-S", "-z")}
data = open(opts["-i"], "rb").read()
if b"FAIL-ENCRYPTED" in data:
    print("Randomizing...")
    print("ERROR: Cannot open ROM; ENCRYPTED_ROM", file=sys.stderr)
    print("ERROR: Randomization failed", file=sys.stderr)
    sys.exit(1)
if b"FAIL-OOM" in data:
    print('Exception in thread "main" java.lang.OutOfMemoryError: Java heap space', file=sys.stderr)
    sys.exit(1)
if b"NO-OUTPUT" in data:
    sys.exit(0)
if b"EXIT-7" in data:
    sys.exit(7)
ext = os.path.splitext(opts["-i"])[1].lower()
ext = ".gbc" if ext == ".gb" else ext
out = opts["-o"] + ext
with open(out, "wb") as f:
    f.write(data + b"RANDOMIZED " + opts["-z"].encode())
with open(out + ".log", "w") as f:
    f.write("Randomization log, seed %s\n" % opts["-z"])
