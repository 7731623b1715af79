#!/usr/bin/env bash
# The README's main command: builds everything, runs the demo token module with
# tracing switched on in a folder of its own, prints its trace with kuvtrace
# (protected values unsealed with the development key), and writes a Chrome
# trace file that opens in Perfetto UI.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

"$root/scripts/setup-debian.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# The sandbox library reads etc/ and writes trace/ relative to the working
# directory, so the demo runs in a folder of its own with tracing enabled.
run=$(mktemp -d "${TMPDIR:-/tmp}/kuvlog-demo.XXXXXX")
mkdir -p "$run/etc"
printf '[Log]\nEnabled=1\nLevel=0\nDays=1\n' >"$run/etc/Vandor.conf"
(cd "$run" && "$build/sandbox/token_demo")

key="$build/devkey/kuvlog-dev-private.pem"
keyargs=()
if [ -f "$key" ]; then
  keyargs=(--key "$key")
else
  echo "(no development key in $build/devkey: protected values stay sealed)"
fi

echo
echo "== kuvtrace ${keyargs[*]} $run/trace"
"$build/bin/kuvtrace" "${keyargs[@]}" "$run/trace"
echo
echo "== kuvtrace stats $run/trace"
"$build/bin/kuvtrace" stats "$run/trace"
echo
"$build/bin/kuvtrace" --chrome "$run/demo-chrome-trace.json" "$run/trace" >/dev/null
echo "Chrome trace (open it in Perfetto UI or chrome://tracing): $run/demo-chrome-trace.json"
