#!/usr/bin/env python3
"""Runs the guide tool as a developer would, against the fake OpenRouter: ask without a key,
connect with curl as the browser, ask with a large screenshot into a game's conversation, and
ask again with the environment's key."""

import json
import os
import stat
import subprocess
import sys
import tempfile

guide, fake = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


scratch = tempfile.TemporaryDirectory()
server = subprocess.Popen([sys.executable, fake, "--state", os.path.join(scratch.name, "fake")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
exports = {}
while "FAKE_PID" not in exports:
    line = server.stdout.readline()
    if not line:
        sys.exit("the fake didn't start")
    name, value = line.strip().removeprefix("export ").split("=", 1)
    exports[name] = value
base = exports["FAKE_BASE"]

with tempfile.TemporaryDirectory() as home:
    env = dict(os.environ, KIVREL_HOME=home, CURL_CA_BUNDLE=exports["CURL_CA_BUNDLE"])
    env.pop("OPENROUTER_API_KEY", None)
    env.pop("TMPDIR", None)

    def run(*args, extra=None):
        e = dict(env, **(extra or {}))
        return subprocess.run([guide, *args], env=e, capture_output=True, text=True, timeout=60)

    def requests(path):
        folder = os.path.join(exports["FAKE_STATE"], "requests")
        out = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name)) as f:
                entry = json.load(f)
            if entry["path"] == path:
                out.append(entry)
        return out

    r = run("ask", "--base", base, "hello")
    check(r.returncode == 1 and "no OpenRouter key" in r.stderr, "ask without a key: %r" % (r,))

    connect = subprocess.Popen([guide, "connect", "--base", base], env=env, stdout=subprocess.PIPE, text=True)
    first = connect.stdout.readline().strip()
    check(first.startswith("open " + base + "/auth?callback_url="), "connect prints the address: " + first)
    page = subprocess.run(["curl", "-sS", "-L", first[5:]], env=env, capture_output=True, text=True, timeout=30)
    check("OpenRouter is connected" in page.stdout, "the browser sees the connected page")
    rest = connect.communicate(timeout=30)[0]
    key_file = os.path.join(home, "Library", "Application Support", "kivrel", "OpenRouter", "auth.json")
    check(connect.returncode == 0 and ("saved " + key_file) in rest, "connect saves the key: " + rest)
    check(stat.S_IMODE(os.stat(key_file).st_mode) == 0o600, "the key file is private")
    with open(key_file) as f:
        key = json.load(f)["key"]

    big = os.path.join(home, "big.png")
    with open(big, "wb") as f:
        f.write(os.urandom(600 * 1024))
    game = "Star Quest: Part 2"
    r = run("ask", "--base", base, "--game", game, "--shot", big, "What", "is", "this?")
    check(r.returncode == 0, "ask with a screenshot finishes: " + r.stdout + r.stderr)
    lines = r.stdout.splitlines()
    text = "".join(json.loads(l[5:]) for l in lines if l.startswith("text "))
    check(text == "You sent 1 picture of 614400 bytes.", "the screenshot arrived whole: " + text)
    check("finished complete" in lines, "the finish is printed")
    chats = requests("/api/v1/chat/completions")
    check(chats and chats[-1]["headers"]["authorization"] == "Bearer " + key, "the saved key is used")
    folder = os.path.join(home, "Library", "Application Support", "kivrel", "Guide", "Star_Quest__Part_2")
    names = [n for n in os.listdir(folder) if n.endswith(".json")]
    check(len(names) == 1, "one chat stored: %r" % names)
    with open(os.path.join(folder, names[0])) as f:
        stored = json.load(f)
    turn = stored["turns"][0]
    check(turn["question"] == "What is this?" and turn["shots"] == ["1.png"], "the turn is stored")
    check(turn["answer"]["ending"] == {"state": "done"} and turn["answer"]["text"] == text, "the answer is stored")
    with open(os.path.join(folder, stored["id"], "1.png"), "rb") as f, open(big, "rb") as g:
        check(f.read() == g.read(), "the screenshot is stored")

    r = run("ask", "--base", base, "--game", game, "And", "now?", extra={"OPENROUTER_API_KEY": " sk-env "})
    check(r.returncode == 0, "the second question finishes")
    last = requests("/api/v1/chat/completions")[-1]
    check(last["headers"]["authorization"] == "Bearer sk-env", "the environment's key wins")
    roles = [m["role"] for m in last["body"]["messages"]]
    check(roles == ["system", "user", "assistant", "user"], "the conversation is sent: %r" % roles)

    r = run("ask", "--base", "http://plain", "q", extra={"OPENROUTER_API_KEY": "k"})
    check(r.returncode == 1 and "its address is not an https:// one" in r.stdout, "a plain address is refused")

server.stdin.close()
server.wait(timeout=10)
scratch.cleanup()
sys.exit(1 if failures else 0)
