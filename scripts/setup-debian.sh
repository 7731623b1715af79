#!/usr/bin/env bash
# Installs what building and testing KUVLog needs on Debian 12 (run as root),
# quietly: one line, unless something fails. Optional packages are installed
# when the script can; without one, only what needs it is skipped, and one
# line says so. Does nothing when everything is already there.
set -euo pipefail

required=(
  build-essential cmake pkg-config git openssl libssl-dev
  libgtest-dev libgmock-dev libfmt-dev libcli11-dev nlohmann-json3-dev strace
)
# package:what goes without it
optional=(
  "clang-14:the fuzz targets"
  "libclang-rt-14-dev:the fuzz targets (libFuzzer)"
  "valgrind:the many-threads test under valgrind"
  "libbenchmark-dev:the benchmarks (scripts/bench.sh)"
  "libspdlog-dev:the benchmarks (scripts/bench.sh)"
  "liblttng-ust-dev:the benchmarks' LTTng-UST rows"
  "lttng-tools:the benchmarks' LTTng-UST rows"
  "dpkg-dev:the dependency scan of the Debian packages"
  "lintian:the lint of the Debian packages"
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for p in "${required[@]}"; do installed "$p" || missing+=("$p"); done
wanted=()
for entry in "${optional[@]}"; do installed "${entry%%:*}" || wanted+=("${entry%%:*}"); done
if ((${#missing[@]} + ${#wanted[@]} == 0)); then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if ((${#missing[@]})); then
    echo "setup: missing ${missing[*]}: run as root (or install these packages first)" >&2
    exit 1
  fi
else
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp "${TMPDIR:-/tmp}/kuvlog-setup.XXXXXX")
  trap 'rm -f "$log"' EXIT
  echo "setup: installing ${missing[*]} ${wanted[*]}"
  if ! apt-get update -qq >>"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: apt-get update failed" >&2
    exit 1
  fi
  if ((${#missing[@]})) &&
    ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: installing ${missing[*]} failed" >&2
    exit 1
  fi
  # One at a time: an optional package that cannot be had leaves the others.
  for p in "${wanted[@]}"; do
    apt-get install -y -qq --no-install-recommends "$p" >>"$log" 2>&1 || true
  done
fi

for entry in "${optional[@]}"; do
  installed "${entry%%:*}" || echo "setup: ${entry%%:*} is not installed: ${entry#*:} will be skipped"
done
