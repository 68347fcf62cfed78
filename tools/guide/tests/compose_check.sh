#!/usr/bin/env bash
# Drives `guide compose` on a private Xvfb with xdotool, as a user would, and checks the lines it prints.
# Usage: compose_check.sh GUIDE_EXECUTABLE. Exits 77 (skipped) without Xvfb or xdotool.
set -u
guide=$1
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || exit 77

work=$(mktemp -d)
xpid=""
gpid=""
cleanup() {
    [ -n "$gpid" ] && kill "$gpid" 2>/dev/null
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# -r: no key repeat, so a key held long on a loaded machine types its letter once.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset -r 3>"$work/display" 2>/dev/null &
xpid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$work/display")"
export LIBGL_ALWAYS_SOFTWARE=1

"$guide" compose --width 360 --placeholder "Ask about the game" >"$work/out" 2>"$work/err" &
gpid=$!
# Keys go where the pointer is (no window manager): wait until the window shows, put the pointer
# over it and give it focus before typing.
# A search ends with an X error when a window it walks past closes meanwhile: it is made again.
wid=
end=$((SECONDS + 30))
while [ -z "$wid" ] && [ "$SECONDS" -lt "$end" ]; do
    wid=$(timeout $((end - SECONDS + 1)) xdotool search --sync --onlyvisible --name "Guide composer" 2>/dev/null | head -1)
done
[ -n "$wid" ] || { echo "no window"; cat "$work/err"; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 4))
timeout 10 xdotool windowfocus --sync "$wid" || { echo "the window took no focus"; exit 1; }

# Waits until the program has printed n lines.
lines() {
    for _ in $(seq 300); do [ "$(wc -l <"$work/out")" -ge "$1" ] && return 0; sleep 0.1; done
    echo "waited for line $1; got:"; cat "$work/out"; exit 1
}

# Two lines joined by Shift+Enter; a double click on the second line's first word and typing over it.
xdotool type --delay 20 "Where is the key"
xdotool key shift+Return
xdotool type --delay 20 "in the old tower"
sleep 0.3
# The field lies 16 px inside the window; rows are 22 px high.
xdotool mousemove $((X + 16 + 4)) $((Y + 16 + 22 + 11)) click --repeat 2 --delay 80 1
sleep 0.3
xdotool type --delay 20 "In"
xdotool key Return
lines 1
# Ctrl+A, Ctrl+X empties the field; Ctrl+V brings the text back.
xdotool key ctrl+a ctrl+x
sleep 0.2
xdotool key Return
lines 2
xdotool key ctrl+v
sleep 0.2
xdotool key Return
lines 3
xdotool key Escape
for _ in $(seq 50); do kill -0 "$gpid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$gpid" 2>/dev/null; then echo "Escape did not end the program"; exit 1; fi
wait "$gpid"
status=$?
gpid=""

expected='"Where is the key\nIn the old tower"
""
"Where is the key\nIn the old tower"'
if [ "$(cat "$work/out")" != "$expected" ] || [ $status -ne 0 ]; then
    echo "status $status, printed:"; cat "$work/out"; cat "$work/err"
    exit 1
fi
echo "ok"
