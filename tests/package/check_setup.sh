#!/usr/bin/env bash
# scripts/setup-debian.sh against a stand-in package manager on PATH: quiet
# (a line, plus one per optional package it could not have) unless a required
# package fails, and then the package manager's own output; optional packages
# missing never fail it.
#   check_setup.sh SETUP_SCRIPT
set -euo pipefail
setup=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kuvlog-setup-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
export FAKE="$work"

# dpkg-query -W -f=... NAME: installed when NAME is a line of $FAKE/installed.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
for name; do :; done
grep -qx "$name" "$FAKE/installed" && printf 'install ok installed'
exit 0
EOF
# apt-get: pages of progress; installs what it is asked for except the names
# in $FAKE/unavailable, and then fails.
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
i=0
while [ $i -lt 200 ]; do echo "progress line $i"; i=$((i + 1)); done
[ "$1" = update ] && exit 0
for name; do
  case $name in -*|install) continue ;; esac
  if grep -qx "$name" "$FAKE/unavailable"; then echo "E: Unable to locate package $name"; exit 100; fi
  echo "$name" >>"$FAKE/installed"
done
EOF
cat >"$work/bin/id" <<'EOF'
#!/bin/sh
echo "${FAKE_UID:-0}"
EOF
chmod +x "$work/bin/"*

failures=0
# check NAME EXPECTED_STATUS INSTALLED UNAVAILABLE UID EXPECTED_OUTPUT_PATTERN MAX_LINES
check() {
  local name=$1 status=$2 installed=$3 unavailable=$4 uid=$5 pattern=$6 max=$7 out rc
  printf '%s\n' $installed >"$work/installed"
  printf '%s\n' $unavailable >"$work/unavailable"
  rc=0
  out=$(FAKE_UID=$uid PATH="$work/bin:$PATH" bash "$setup" 2>&1) || rc=$?
  local lines
  lines=$(printf '%s' "$out" | grep -c '' || true)
  if [ "$rc" -ne "$status" ] ||
    { [ -n "$pattern" ] && ! printf '%s' "$out" | grep -Eq "$pattern"; } || [ "$lines" -gt "$max" ]; then
    echo "FAILED: $name: status $rc (expected $status), $lines lines (at most $max):"
    printf '%s\n' "$out" | head -20
    failures=$((failures + 1))
  fi
}

required="build-essential cmake pkg-config git openssl libssl-dev libgtest-dev libgmock-dev
          libfmt-dev libcli11-dev nlohmann-json3-dev strace"
optional="clang-14 libclang-rt-14-dev valgrind libbenchmark-dev libspdlog-dev liblttng-ust-dev
          lttng-tools dpkg-dev lintian"

check "all there" 0 "$required $optional" "" 0 '' 0
check "root installs the missing quietly" 0 "build-essential" "" 0 '^setup: installing' 1
check "an optional package cannot be had" 0 "$required" "lintian" 0 \
  'lintian is not installed: the lint of the Debian packages will be skipped' 2
check "a required package cannot be had" 1 "" "cmake" 0 'progress line 199' 1000
check "not root, required missing" 1 "$optional" "" 1000 'run as root' 1
check "not root, optional missing" 0 "$required" "" 1000 'valgrind is not installed' 9
exit $((failures > 0))
