#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs the main job: the signing service in the
# foreground on 127.0.0.1:16357 (Ctrl-C ends it). The browser host's scripted exchange stays
# available: python3 scripts/host-exchange.py build/release/browser-host/tolvane-bes-macosx
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TEST_SMARTCARD_CONFIG=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target tolvane-service-macosx tolvane-bes-macosx
echo "log: $HOME/Library/Logs/Tolvane/tolvane-service.log"
echo "status page: https://127.0.0.1:16357/   (Ctrl-C ends the service)"
exec build/release/service/tolvane-service-macosx
