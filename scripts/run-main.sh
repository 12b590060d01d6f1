#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs the main job: the browser host
# answering a short scripted exchange ("initialize", then the reader listing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TEST_SMARTCARD_CONFIG=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target tolvane-bes-macosx
python3 scripts/host-exchange.py build/release/browser-host/tolvane-bes-macosx
echo "log: $HOME/Library/Logs/Tolvane/tolvane-bes.log"
