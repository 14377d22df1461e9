#!/usr/bin/env bash
# Memory of the running launcher against its floor: starts each given launcher binary, and in the
# same run and the same way the floor (bench/launcher_memory_floor: the launcher's window on the
# shell's native host showing an empty page, with no back end), under Xvfb with a fresh profile;
# waits for the window and its web process, lets it sit idle, then prints RSS and PSS per process
# (the launcher and its web view's helpers) and in total, one column per binary, the floor's
# total PSS on a line beginning "floor" and each launcher's total PSS over the floor's on a line
# beginning "ratio".
# Target: a ratio of at most 1.08 for the release build.
#   bench/launcher_memory.sh [--idle SECONDS] [--floor FLOOR] [[NAME=]LAUNCHER...]
# NAME heads the binary's column (default: its build folder). Without a launcher it measures
# build/release/launcher/brannoc-embervale-launcher, without --floor
# build/release/bench/launcher_memory_floor.
set -euo pipefail
cd "$(dirname "$0")/.."

idle=20
floor=build/release/bench/launcher_memory_floor
while (($#)); do
  case "$1" in
    --idle) idle=$2 ;;
    --floor) floor=$2 ;;
    *) break ;;
  esac
  shift 2
done
args=("$@")
((${#args[@]})) || args=(build/release/launcher/brannoc-embervale-launcher)
if [ -z "${DISPLAY:-}" ] || [ "${LAUNCHER_MEMORY_UNDER_XVFB:-}" != 1 ]; then
  LAUNCHER_MEMORY_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --idle "$idle" --floor "$floor" "${args[@]}"
fi
names=()
launchers=()
for a in "${args[@]}"; do
  if [[ $a =~ ^([A-Za-z0-9_-]+)=(.+)$ ]]; then
    names+=("${BASH_REMATCH[1]}")
    launchers+=("${BASH_REMATCH[2]}")
  else
    names+=("$(basename "$(dirname "$(dirname "$a")")")")
    launchers+=("$a")
  fi
done
for l in "${launchers[@]}" "$floor"; do
  [ -x "$l" ] || { echo "not an executable: $l (build the release preset first)" >&2; exit 2; }
done
# The floor is the last column.
names+=(floor)
launchers+=("$floor")

work=$(mktemp -d)
launcher_pid=
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Every descendant of a process, the process first.
descendants() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}

# kB of one smaps_rollup field of a process (0 when it is gone).
rollup() { # pid field
  awk -v f="$2:" '$1 == f { print $2; found = 1 } END { if (!found) print 0 }' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0
}

# Measures one launcher; writes "<role> <rss kB> <pss kB>" lines to $work/<n>.txt.
measure() { # launcher index
  local launcher=$1 out=$work/$2.txt profile=$work/profile-$2 i pid comm role
  mkdir -p "$profile"
  XDG_DATA_HOME=$profile/data XDG_CACHE_HOME=$profile/cache HOME=$profile "$launcher" 2>"$work/$2.log" &
  launcher_pid=$!
  for ((i = 0; i < 300; i++)); do
    if xdotool search --name "Brannoc Embervale Launcher" >/dev/null 2>&1 &&
      descendants "$launcher_pid" | xargs -r -I{} cat /proc/{}/comm 2>/dev/null | grep -q WebProces; then
      break
    fi
    kill -0 "$launcher_pid" 2>/dev/null || { echo "$launcher ended early:" >&2; cat "$work/$2.log" >&2; exit 1; }
    sleep 0.1
  done
  ((i < 300)) || { echo "no window with a web process after 30 s: $launcher" >&2; exit 1; }
  sleep "$idle"
  : >"$out"
  for pid in $(descendants "$launcher_pid"); do
    comm=$(cat /proc/"$pid"/comm 2>/dev/null) || continue
    case "$comm" in
      *WebProces*) role=web ;;
      *NetworkPr*) role=network ;;
      brannoc-* | launcher_memor*) role=launcher ;;
      *) role=$comm ;;
    esac
    echo "$role $(rollup "$pid" Rss) $(rollup "$pid" Pss)" >>"$out"
  done
  kill "$launcher_pid" 2>/dev/null || true
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=
}

for i in "${!launchers[@]}"; do measure "${launchers[$i]}" "$i"; done

echo "idle ${idle} s; MiB per process (RSS / PSS)"
printf '%-10s' process
for n in "${names[@]}"; do printf ' %22s' "$n"; done
echo
roles=$(cat "$work"/[0-9]*.txt | awk '{ print $1 }' | awk '!seen[$0]++')
for role in $roles total; do
  printf '%-10s' "$role"
  for i in "${!launchers[@]}"; do
    awk -v r="$role" '$1 == r || r == "total" { rss += $2; pss += $3 }
      END { printf " %10.1f / %9.1f", rss / 1024, pss / 1024 }' "$work/$i.txt"
  done
  echo
done
total_pss() { awk '{ pss += $3 } END { printf "%.1f", pss / 1024 }' "$work/$1.txt"; }
floor_index=$((${#launchers[@]} - 1))
floor_pss=$(total_pss "$floor_index")
echo "floor $floor_pss MiB PSS"
for ((i = 0; i < floor_index; i++)); do
  awk -v l="$(total_pss "$i")" -v f="$floor_pss" -v n="${names[$i]}" 'BEGIN { printf "ratio %.3f %s\n", l / f, n }'
done
