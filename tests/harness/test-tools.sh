#!/usr/bin/env bash
# The run command's dependencies and nsrun's private directories, with
# recording stand-ins for the package tools and cmake first on PATH: nothing
# is installed, built or created on the host.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
fakes=$(mktemp -d)
tree=$(mktemp -d /tmp/vm-tools-tree.XXXXXX)
trap 'rm -rf "$fakes" "$tree"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every package missing; apt-get records what it is asked; cmake stops the run.
printf '#!/bin/sh\nexit 1\n' > "$fakes/dpkg-query"
printf '#!/bin/sh\necho "$*" >> %s/apt.log\n' "$fakes" > "$fakes/apt-get"
printf '#!/bin/sh\nexit 3\n' > "$fakes/cmake"
chmod +x "$fakes"/*
status=0
PATH="$fakes:$PATH" bash "$top/tools/run-gateway.sh" </dev/null >/dev/null 2>&1 || status=$?
[ "$status" = 3 ] || fail "run-gateway.sh did not reach the build (status $status)"
installed=$(grep -o 'install .*' "$fakes/apt.log" | tr ' ' '\n')
for p in mosquitto cmake libmosquitto-dev python3-cbor2 util-linux; do
  grep -qx "$p" <<<"$installed" || fail "run-gateway.sh does not install $p"
done
for p in clang qemu-user g++-mipsel-linux-gnu nodejs tshark libgtest-dev libbenchmark-dev googletest; do
  grep -qx "$p" <<<"$installed" && fail "run-gateway.sh installs $p, which only tests need"
done

# nsrun: a missing --tmpfs directory is made only below a private directory.
"$top/tools/nsrun" --tmpfs /etc/vm-tools-probe/deep:1m -- test -d /etc/vm-tools-probe/deep ||
  fail "nsrun did not make a missing directory below /etc"
[ ! -e /etc/vm-tools-probe ] || fail "nsrun left /etc/vm-tools-probe on the host"
outside=/vm-tools-probe-$$
status=0
err=$("$top/tools/nsrun" --tmpfs "$outside" -- true 2>&1) || status=$?
[ ! -e "$outside" ] || { rmdir "$outside"; fail "nsrun made $outside on the host"; }
[ "$status" = 2 ] || fail "nsrun accepted $outside (status $status)"
grep -q "not below a private directory" <<<"$err" || fail "nsrun said: $err"
# nsrun: /dev/shm is private (what a killed faketime leaves there, say),
# also under a private /dev as the run command has it.
shm=/dev/shm/vm-tools-probe-$$
for args in "" "--overlay /dev --mosquitto"; do
  # shellcheck disable=SC2086
  "$top/tools/nsrun" $args -- sh -c "touch $shm && test -f $shm" || fail "nsrun $args: no /dev/shm to write"
  [ ! -e "$shm" ] || { rm -f "$shm"; fail "nsrun $args left $shm on the host"; }
done
# nsrun killed (a test's time-out): nothing started inside runs on.
marker=$((7000000 + $$))
"$top/tools/nsrun" --mosquitto -- sleep "$marker" &
ns=$!
inside() { pgrep -x -f "sleep $marker" || true; }
for _ in $(seq 1 600); do [ -n "$(inside)" ] && break; sleep 0.1; done
[ -n "$(inside)" ] || { kill -KILL "$ns"; fail "nsrun did not start its command"; }
kill -KILL "$ns"
wait "$ns" 2>/dev/null || true
for _ in $(seq 1 600); do [ -z "$(inside)" ] && break; sleep 0.1; done
left=$(inside)
[ -z "$left" ] || { kill -KILL $left; fail "a killed nsrun left its command running ($left)"; }
# nsrun: a tree below a directory that --tmpfs empties (a checkout in /tmp)
# stays reachable, and the rest of that directory is empty.
mkdir -p "$tree/tools" "$tree/build"
cp "$top/tools/nsrun" "$tree/tools/nsrun"
echo here > "$tree/build/probe"
(cd "$tree/build" && "$tree/tools/nsrun" --tmpfs /tmp -- \
  sh -c "test \"\$(cat $tree/build/probe)\" = here && test \"\$(ls /tmp)\" = $(basename "$tree")") ||
  fail "nsrun --tmpfs /tmp hid the tree in $tree or kept more of /tmp"
echo "ok"
