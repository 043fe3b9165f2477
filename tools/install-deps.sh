#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need: every list in
# deps.d, or with LIST arguments only deps.d/LIST.txt (tools/run-gateway.sh
# asks for "run": what building and running the gateway needs, no test or
# cross-build tools). Idempotent and non-interactive; run as root on Debian 12.
#
#   tools/install-deps.sh [LIST]...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here"/deps.d/*.txt)
if [ $# -gt 0 ]; then
  lists=()
  for l in "$@"; do lists+=("$here/deps.d/$l.txt"); done
fi
mapfile -t pkgs < <(cat "${lists[@]}" | sed 's/#.*//' | awk 'NF {print $1}' | sort -u)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
