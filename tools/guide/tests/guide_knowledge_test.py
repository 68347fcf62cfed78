#!/usr/bin/env python3
"""Runs the guide tool's knowledge commands as a developer would: prompt for a few games,
picture against the fake wiki (a second run is served from the cache), and show, which streams
an answer into a real window under Xvfb and saves a screenshot."""

import json
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from https_fixture import start_fake  # noqa: E402

guide, fake = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    return subprocess.run([guide, *args], capture_output=True, text=True, timeout=60)


r = run("prompt", "--title", "Pokémon Platinum Version", "--system", "nds", "--no-intro",
        "Pokemon - Platinum Version (USA) (Rev 1)", "--code", "CPUE", "--play-time", "7300", "--web")
check(r.returncode == 0, "prompt runs: %r" % (r,))
out = r.stdout
check('This copy is "Pokemon - Platinum Version (USA) (Rev 1)", the USA release, revision 1, with game code CPUE.'
      in out, "release details")
check("about 2 hours in" in out, "play time")
check("such as ![Route 210](wiki:Route_210)" in out and "on the Pokémon Wiki," in out, "pictures rule")
check("  2. Serebii (serebii.net): this version's Pokédex and locations, items, trainers, events. "
      "For this game, start at serebii.net/platinum/." in out, "numbered source with its start")
sources = out.split("\nsources:\n", 1)[1].split("domains:\n")[0].split("\n")
check(len([s for s in sources if s]) == 9, "nine sources: %r" % sources)

r = run("prompt", "--title", "Metroid Fusion", "--system", "gba", "--origin", "unlisted")
check(r.returncode == 0 and "You have no web access this time." in r.stdout, "offline prompt")
domains = r.stdout.split("domains:\n", 1)[1].split()
check("metroid.fandom.com" not in domains and "*.fandom.com" in domains, "wildcard covers Wikitroid: %r" % domains)

r = run("prompt", "--title", "Quest", "--system", "rpgmaker", "--origin", "fan")
check(r.returncode == 0 and "It is a fan game made with RPG Maker" in r.stdout and "Pictures:" not in r.stdout,
      "fan game prompt")
r = run("prompt", "--title", "X", "--system", "wii")
check(r.returncode == 2 and "unknown system wii" in r.stderr, "bad system refused: %r" % (r,))
r = run("prompt", "--system", "gb")
check(r.returncode == 2, "title required")

scratch = tempfile.TemporaryDirectory()
server, exports = start_fake(fake, os.path.join(scratch.name, "fake"))
api = exports["FAKE_BASE"] + "/w/api.php"


def wiki_requests():
    folder = os.path.join(exports["FAKE_STATE"], "requests")
    out = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name)) as f:
            path = json.load(f)["path"]
        if path.startswith("/w/api.php") or path.startswith("/images/"):
            out.append(path)
    return out


with tempfile.TemporaryDirectory() as home:
    env = dict(os.environ, KIVREL_HOME=home, CURL_CA_BUNDLE=exports["CURL_CA_BUNDLE"])
    out = os.path.join(home, "route.png")

    def picture(*args):
        return subprocess.run([guide, "picture", "--api", api, *args], env=env, capture_output=True, text=True,
                              timeout=60)

    r = picture("wiki:Route_210", "--out", out)
    check(r.returncode == 0 and r.stdout.startswith("96x96\n"), "picture fetched: %r" % (r,))
    with open(out, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", head[16:24]) == (96, 96), "a 96x96 PNG written")
    first = len(wiki_requests())
    check(first == 2, "look-up and download: %r" % wiki_requests())
    r = picture("wiki:Route_210", "--out", out)
    check(r.returncode == 0 and "96x96" in r.stdout and len(wiki_requests()) == first, "second run makes no request")
    cache = os.path.join(home, "Library", "Caches", "kivrel", "Guide pictures")
    check(os.path.isdir(cache) and len(os.listdir(cache)) == 2, "the cache pair: %r" % (os.listdir(cache) if os.path.isdir(cache) else None,))

    r = picture("wiki:Huge", "--out", out)
    check(r.returncode == 1 and "not a picture that can be shown" in r.stderr, "oversized header refused: %r" % (r,))
    r = picture("wiki:Nowhere", "--out", out)
    check(r.returncode == 1 and "nothing found on wiki" in r.stderr, "nothing found: %r" % (r,))

    answer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "answer.md")
    shot = os.path.join(home, "shot.png")
    r = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x1024x24", guide, "show", answer, "--png", shot,
                        "--wiki-api", api, "--height", "760"], env=env, capture_output=True, text=True, timeout=120)
    check(r.returncode == 0 and os.path.exists(shot), "show saves a screenshot: %r" % (r,))
    if os.path.exists(shot):
        with open(shot, "rb") as f:
            head = f.read(24)
        check(struct.unpack(">II", head[16:24]) == (420, 760), "the window's size: %r" % (head[16:24],))

server.stdin.close()
server.wait(timeout=20)
sys.exit(1 if failures else 0)
