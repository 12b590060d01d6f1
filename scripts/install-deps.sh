#!/usr/bin/env bash
# Installs the Debian packages Tolvane needs:
#   install-deps.sh           what the build and the three programs need (the main job);
#   install-deps.sh --tests   that and what the test suites and their rig need.
# Idempotent: packages already present are left alone; apt-get update runs once. Run by a user
# who is not root, it installs through sudo when sudo is there, else it stops and names the one
# command to run as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# The build and the programs: compilers and libraries, the card readers' daemon, certutil (the
# service's browser trust), the toolkit's translations, a font and the fonts the manager builds in,
# python3, pgrep and ss (the holder of a taken port) for scripts/run-main.sh.
main_packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libp11-kit-dev libnss3-dev libnss3-tools
  qtbase5-dev libqt5svg5-dev qttranslations5-l10n libpugixml-dev libxml2-dev libeasyloggingpp-dev libqrcodegencpp-dev
  libpcsclite-dev pcscd fonts-dejavu-core fonts-lato fonts-liberation2
  python3 procps iproute2
)
# The test suites, the benchmarks, the fuzz targets, the rig and the package checks: never on a
# user's machine through the main job (nginx serves on port 80 once installed, vsmartcard-vpcd adds
# readers to pcscd).
test_packages=(
  ccache clang lld libclang-rt-14-dev openssl libgtest-dev libgmock-dev googletest libbenchmark-dev
  qttools5-dev-tools pcsc-tools vsmartcard-vpcd
  python3-cryptography python3-asn1crypto python3-lxml python3-gi gir1.2-glib-2.0 dbus-daemon
  softhsm2 opensc libengine-pkcs11-openssl xmlsec1 curl
  dex
  xvfb xauth x11-utils x11-apps imagemagick trayer zbar-tools
  nodejs chromium lsof
  wrk nginx
  lintian desktop-file-utils xdg-utils
)

packages=("${main_packages[@]}")
case "${1:-}" in
  '') ;;
  --tests) packages+=("${test_packages[@]}") ;;
  *) echo "install-deps.sh: unknown argument: $1 (only --tests)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "All packages present."
  exit 0
fi
echo "Installing: ${missing[*]}"
if [ "$(id -u)" = 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif command -v sudo >/dev/null; then
  sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps.sh: packages are missing and sudo is not there; as root, run:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
