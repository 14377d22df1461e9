#!/usr/bin/env bash
# Builds the bridge's fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each in turn: the
# JSON bodies, the voice packet parser and the control-frame splitter.
# Usage: bridge/fuzz/run.sh [seconds per target]   (default 30; build folder build/bridge-fuzz, or
# $EMBERVALE_FUZZ_BUILD_DIR). Exits non-zero when the fuzzer finds a crash.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${EMBERVALE_FUZZ_BUILD_DIR:-$root/build/bridge-fuzz}"
seconds="${1:-30}"
# clang 14 cannot emit UBSan's function check for coroutines ("Cannot represent a difference
# across sections"), so that one check is left out.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"
flags+=" -fno-omit-frame-pointer -gline-tables-only"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DEMBERVALE_BUILD_TESTS=OFF -DEMBERVALE_BUILD_LAUNCHER=OFF -DEMBERVALE_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --target bridge_bodies_fuzz bridge_voice_packet_fuzz bridge_frame_splitter_fuzz

# New inputs go to a scratch corpus; the seeds in the tree are only read.
corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cd "$build"

# A body at the 2 MiB limit of small values, most under a key no record reads, must be read
# in seconds even under the sanitizers (a reader that grows with the square of the size needs
# minutes).
big="$(mktemp --suffix=.json)"
python3 -c 'import sys; sys.stdout.write("{\"junk\":[" + ",".join(["0"] * 1048000) + "],\"formids\":[5]}")' >"$big"
trap 'rm -rf "$corpus" "$big"' EXIT
"$build/bridge/fuzz/bridge_bodies_fuzz" -timeout=10 -rss_limit_mb=4096 "$big"
for target in bodies:seeds voice_packet:seeds-voice frame_splitter:seeds-frames; do
  mkdir -p "$corpus/${target%%:*}"
  "$build/bridge/fuzz/bridge_${target%%:*}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    "$corpus/${target%%:*}" "$root/bridge/fuzz/${target#*:}"
done
