#!/usr/bin/env bash
# Runs kuvbench_lttng's "lttng" section inside an LTTng session of its own: a
# session daemon whose files all live in the temporary folder HOME, stopped by
# its process id at the end. scripts/bench.sh calls it.
#   scripts/bench-lttng.sh PROGRAM HOME [kuvbench arguments]
# As root the session daemon keeps its sockets in /run/lttng whatever
# LTTNG_HOME says: the caller then runs this script in a mount namespace of
# its own (unshare --mount), where a tmpfs over /run stands for the folder.
set -euo pipefail
program=$1
home=$2
shift 2
export LTTNG_HOME=$home

if [ "$(id -u)" = 0 ]; then
  if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt)" ]; then
    echo "bench-lttng.sh: as root only in a mount namespace of its own (unshare --mount)" >&2
    exit 3
  fi
  mount -t tmpfs -o size=16m,mode=755 kuvbench-lttng /run
fi

lttng-sessiond --no-kernel >"$home/sessiond.log" 2>&1 &
sessiond=$!
stop_daemon() {
  kill "$sessiond" 2>/dev/null || true
  wait "$sessiond" 2>/dev/null || true
}
trap stop_daemon EXIT
for _ in $(seq 100); do
  lttng list >/dev/null 2>&1 && break
  sleep 0.1
done

lttng create kuvbench --output="$home/trace" >/dev/null
# Room for a batch of every thread, so that the comparison measures the
# tracepoint rather than events discarded while the consumer catches up.
lttng enable-channel -u --subbuf-size=4M --num-subbuf=8 bench >/dev/null
lttng enable-event -u -c bench 'kuvbench:*' >/dev/null
lttng start >/dev/null
KUVBENCH_LTTNG_OUTPUT=$home/trace "$program" lttng "$@"
lttng destroy >/dev/null 2>&1 || true
