#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S "$root" -B build/main -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/main -j "$(nproc)" --target tolvane-demo
exec build/main/demo/tolvane-demo "$@"
