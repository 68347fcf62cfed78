#!/usr/bin/env python3
"""A stand-in for the 3DS helper that says what a test scripts: started as the helper would be
(--3ds-helper CORE MOLTENVK GAME CONSOLE), it reads its script from the GAME file, one step a line:
  hello <hex payload>       send a hello with this payload
  send <kind> <hex payload> send one message
  frame <tw> <th> <bw> <bh> <sound frames> [short]  answer the next request with a frame whose
                            pixels are in the message (each pixel 0xFF000000 + its index); "short" cuts one byte
  read                      read one request
  exit                      end at once
  env <NAME>                send a refusal (kind 5) holding the variable's value, or "unset"
"""

import os
import struct
import sys


def send(kind, payload):
    sys.stdout.buffer.write(struct.pack("<BI", kind, len(payload)) + payload)
    sys.stdout.buffer.flush()


def read():
    head = sys.stdin.buffer.read(5)
    if len(head) < 5:
        sys.exit(0)
    kind, length = struct.unpack("<BI", head)
    sys.stdin.buffer.read(length)
    return kind


def main():
    with open(sys.argv[4]) as f:
        steps = [line.split() for line in f if line.strip()]
    for step in steps:
        if step[0] == "hello":
            send(1, bytes.fromhex(step[1]) if len(step) > 1 else b"")
        elif step[0] == "send":
            send(int(step[1]), bytes.fromhex(step[2]) if len(step) > 2 else b"")
        elif step[0] == "exit":
            sys.exit(0)
        elif step[0] == "read":
            read()
        elif step[0] == "env":
            send(5, os.environ.get(step[1], "unset").encode())
        elif step[0] == "frame":
            read()
            tw, th, bw, bh, sound = (int(x) for x in step[1:6])
            pixels = b"".join(struct.pack("<I", 0xFF000000 + i) for i in range(tw * th + bw * bh))
            body = struct.pack("<HHHHIB", tw, th, bw, bh, sound, 1) + pixels + b"\x01\x00\x02\x00" * sound
            if len(step) > 6 and step[6] == "short":
                body = body[:-1]
            send(2, body)
    sys.stdin.buffer.read()  # until the app closes the link


if __name__ == "__main__":
    main()
