#!/bin/bash
# SPDX-License-Identifier: MIT
# Saves the main dialog as docs/screenshot.png: runs caddis (with the stand-in
# network library beside it) under Xvfb and grabs its window.
# Usage: tests/app/screenshot.sh BUILD_DIR   (targets caddis and QORnet built)
set -euo pipefail
build=$(realpath "${1:?build folder}")
out=$(realpath "$(dirname "$0")/../../docs")/screenshot.png
export BUILD="$build" OUT="$out"
xvfb-run -a -s "-screen 0 1280x900x24 -dpi 96" bash -c '
    "$BUILD/bin/caddis" &
    pid=$!
    id=
    for _ in $(seq 1 50); do
        id=$(xwininfo -root -tree | awk "/\"Caddis\"/ {print \$1; exit}")
        [ -n "$id" ] && break
        sleep 0.2
    done
    sleep 1.5
    import -window "$id" "$OUT"
    kill $pid
    wait $pid 2>/dev/null || true
'
echo "saved $out"
