#!/usr/bin/env bash
# The real window under Xvfb (run through xvfb-run): exit 101 without a display; the page's round
# trips, refusals, events and link handling; the window's size, position, frame and limits; local
# storage across a restart through plugin:process|restart; two instances at once.
#   native_smoke.sh <native_probe>
set -euo pipefail
probe=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_DATA_HOME=$work/data PROBE_DIR=$work/probe
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$PROBE_DIR" "$work/bin"
# The system's handler, faked: it records what it was asked to open.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s/opened.txt"\n' "$PROBE_DIR" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH=$work/bin:$PATH

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
report_count() { # mode
  find "$PROBE_DIR" -name "report-$1.*.json" | wc -l
}
wait_for_report() { # mode count seconds; prints the first report's path
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    if [ "$(report_count "$1")" -ge "$2" ]; then
      find "$PROBE_DIR" -name "report-$1.*.json" | head -1
      return 0
    fi
    sleep 0.1
  done
  fail "timed out waiting for the $1 report"
}
check_report() { # file python-assertions
  python3 - "$1" "$2" <<'PY' || fail "report $1: $(cat "$1")"
import json, sys
r = json.load(open(sys.argv[1]))
exec(sys.argv[2])
PY
}

echo "-- no display"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY "$probe" 2>/dev/null
rc=$?
set -e
[ "$rc" = 101 ] || fail "exit code without a display: $rc"

echo "-- first run"
"$probe" &
first=$!
pids+=("$first")
report=$(wait_for_report first 1 60)
check_report "$report" '
assert "fatal" not in r, r
assert r["module"] == "embervale://localhost/assets/probe.js", r["module"]
assert r["version"] == {"ok": True, "value": "1.2.3"}, r["version"]
assert r["listen"]["ok"] and isinstance(r["listen"]["value"], int), r["listen"]
assert r["echo_matches"], r["echo"]
assert r["events"] == [{"n": 1}, {"n": 2}], r["events"]
assert r["events_before_reply"]
assert r["not_found"] == {"ok": False, "error": "Command Probe_echo not found"}, r["not_found"]
assert r["set_title"] == {"ok": False, "error": "Command plugin:window|set_title not allowed by ACL"}
assert r["fs"] == {"ok": False, "error": "forbidden path: /etc/passwd"}
assert r["opener_refused"] == {"ok": False, "error": "Not allowed to open url file:///etc/passwd"}
assert r["opener"] == {"ok": True, "value": None}, r["opener"]
assert r["throws"] == {"ok": False, "error": "internal error: boom"}, r["throws"]
assert r["is_decorated"] == {"ok": True, "value": False}
assert r["title"] == {"ok": True, "value": "Embervale Probe Window"}
assert r["stylesheet"] == "rgb(28, 22, 30)", r["stylesheet"]
assert r["stored"] is None, r["stored"]
assert r["location"] == "embervale://localhost/index.html", r["location"]
'

wid=$(xdotool search --onlyvisible --name '^Embervale Probe Window$' | head -1)
[ -n "$wid" ] || fail "no window titled Embervale Probe Window"
info=$(xwininfo -id "$wid")
grep -q "Width: 960$" <<<"$info" || fail "width: $info"
grep -q "Height: 640$" <<<"$info" || fail "height: $info"
read -r sw sh < <(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
grep -q "Absolute upper-left X:  $(((sw - 960) / 2))$" <<<"$info" || fail "not centred horizontally: $info"
grep -q "Absolute upper-left Y:  $(((sh - 640) / 2))$" <<<"$info" || fail "not centred vertically: $info"
xprop -id "$wid" _MOTIF_WM_HINTS | grep -q "= 0x2, 0x0, 0x0, 0x0, 0x0$" || fail "decorated: $(xprop -id "$wid" _MOTIF_WM_HINTS)"
xprop -id "$wid" WM_NORMAL_HINTS | grep -q "program specified minimum size: 720 by 480" || fail "min size: $(xprop -id "$wid" WM_NORMAL_HINTS)"
xprop -id "$wid" _NET_WM_ICON | grep -q "Icon (16 x 16)" || fail "no 16x16 icon"

echo "-- drag region"
origin() { xwininfo -id "$wid" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} END{print x, y}'; }
start=$(origin)
# A click (press and release at once): the window must not follow the pointer afterwards.
xdotool mousemove --window "$wid" 150 150 click 1
wait_for_report drag-1 1 20 >/dev/null
xdotool mousemove_relative 120 80
sleep 0.5
[ "$(origin)" = "$start" ] || fail "after a click on the drag region the window follows the pointer: $start -> $(origin)"
# A press held while the pointer moves drags the window.
xdotool mousemove --window "$wid" 150 150 mousedown 1
wait_for_report drag-2 1 20 >/dev/null
xdotool mousemove_relative 120 80
sleep 0.3
xdotool mouseup 1
sleep 0.5
[ "$(origin)" != "$start" ] || fail "a press and move on the drag region did not move the window"

touch "$PROBE_DIR/close"
set +e
wait "$first"
rc=$?
set -e
[ "$rc" = 0 ] || fail "first run ended with $rc"
grep -qx "main close" "$PROBE_DIR/events.txt" || fail "no close request: $(cat "$PROBE_DIR/events.txt")"
grep -qx "main destroyed" "$PROBE_DIR/events.txt" || fail "listener did not see the destruction"
grep -qx "https://example.invalid/opener" "$PROBE_DIR/opened.txt" || fail "opener did not reach xdg-open"
grep -qx "https://example.invalid/blank" "$PROBE_DIR/opened.txt" || fail "_blank link did not reach xdg-open"
grep -qx "https://example.invalid/plain" "$PROBE_DIR/opened.txt" || fail "a denied navigation was not opened outside"
[ "$(grep -c . "$PROBE_DIR/opened.txt")" = 3 ] || fail "unexpected opens: $(cat "$PROBE_DIR/opened.txt")"

echo "-- restart keeps local storage"
rm -f "$PROBE_DIR/close" "$PROBE_DIR/events.txt"
echo restart >"$PROBE_DIR/mode"
"$probe" &
second=$!
pids+=("$second")
check_report "$(wait_for_report restart 1 60)" 'assert r["stored"] == "kept-first", r["stored"]'
touch "$PROBE_DIR/close"
set +e
wait "$second"
rc=$?
set -e
[ "$rc" = 0 ] || fail "the restarting run ended with $rc"
# The restarted process is not our child: it reports, sees "close" and ends by itself.
check_report "$(wait_for_report after-restart 1 60)" 'assert r["stored"] == "kept-restart", r["stored"]'
for ((i = 0; i < 300; i++)); do
  [ "$(grep -cx "main destroyed" "$PROBE_DIR/events.txt")" = 2 ] && break
  sleep 0.1
done
[ "$(grep -cx "main destroyed" "$PROBE_DIR/events.txt")" = 2 ] || fail "the restarted run did not close"

echo "-- two instances at once"
rm -f "$PROBE_DIR/close"
echo twin >"$PROBE_DIR/mode"
"$probe" &
a=$!
"$probe" &
b=$!
pids+=("$a" "$b")
wait_for_report twin 2 60 >/dev/null
[ "$(xdotool search --onlyvisible --name '^Embervale Probe Window$' | wc -l)" = 2 ] || fail "two instances do not both show a window"
touch "$PROBE_DIR/close"
for p in "$a" "$b"; do
  set +e
  wait "$p"
  rc=$?
  set -e
  [ "$rc" = 0 ] || fail "an instance ended with $rc"
done
echo "native smoke passed"
