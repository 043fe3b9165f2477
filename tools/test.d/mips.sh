#!/usr/bin/env bash
# The target build: mipsel cross build, unit tests under qemu, size report.
set -euo pipefail
exec bash "$(dirname "$0")/../mips-build.sh" </dev/null
