#!/usr/bin/env bash
# Runs the `marlune` command as the README shows it, with the `marlune` that PATH finds (after
# `bash scripts/install.sh`), in a scratch folder: every `marlune ...` line of the README's code
# blocks, and each command of its table once (view records the demo.lzdx the export lines read,
# long.lzdx is a copy of it, the README's example records sweep.lzdx, and talk.mp4 is a video made
# here).
# Each runs on an 80 x 24 pseudo-terminal of its own (script(1)), so view and play draw as on a console;
# the pictures go to a log that is shown when a command fails.
set -euo pipefail
readme=$(cd "$(dirname "$0")/.." && pwd)/README.md

marlune=$(command -v marlune) || { echo "readme-commands: marlune is not on PATH" >&2; exit 1; }
python=$(dirname "$(readlink -f "$marlune")")/python   # the interpreter of marlune's environment
[ -x "$python" ] || { echo "readme-commands: $marlune is not in a virtual environment" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

failed=0
run() {
  local log=$scratch/last.log
  # A new pseudo-terminal has no size until one is set: 80 x 24, as on a console.
  if script -qec "stty rows 24 cols 80; $1" /dev/null </dev/null >"$log" 2>&1; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    # The last lines, without the pictures' escape sequences.
    sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$log" | grep -v '^[▀ ]*$' | tail -n 20
    failed=1
  fi
}

# The videos the commands read, made with the environment's cv2: a second of changing colour for
# view, and the README's talk.mp4, long enough for `--start 12.5 --duration 20` (2 frames a second).
"$python" - <<'EOF'
import cv2
import numpy as np
for name, fourcc, fps, frames in (("clip.avi", "MJPG", 8.0, 8), ("talk.mp4", "mp4v", 2.0, 68)):
    writer = cv2.VideoWriter(name, cv2.VideoWriter_fourcc(*fourcc), fps, (64, 48))
    for step in range(frames):
        writer.write(np.full((48, 64, 3), (step * 3 % 256, 255 - step * 3 % 256, 128), np.uint8))
    writer.release()
EOF

run "marlune --version"
run "marlune view clip.avi --record demo.lzdx"
cp demo.lzdx long.lzdx   # the README's page beside its recording reads long.lzdx
run "marlune view clip.avi --stretch"
run "marlune play demo.lzdx --sharpen 0.5"
run "marlune info demo.lzdx --json"
run "marlune demo --seconds 1"
# The README's recording of the example (its console block shows `marlune info sweep.lzdx`).
run "$python $(dirname "$readme")/examples/record_and_replay.py --frames 30 --keep sweep.lzdx"

# Every line of a code block that runs marlune: `marlune ...`, `$ marlune ...`, `... && marlune ...`.
lines=$(awk '/^```/ { inside = !inside; next }
             inside && /(^|^\$ |&& )marlune / { sub(/^\$ /, ""); print }' "$readme")
[ -n "$lines" ] || { echo "readme-commands: no marlune line found in $readme" >&2; exit 1; }
while IFS= read -r line; do
  run "$line"
done <<<"$lines"
exit "$failed"
