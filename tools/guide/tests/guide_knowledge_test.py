#!/usr/bin/env python3
"""Runs the guide tool's knowledge commands as a developer would: prompt for a few games."""

import subprocess
import sys

guide = sys.argv[1]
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

sys.exit(1 if failures else 0)
