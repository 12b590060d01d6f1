#!/usr/bin/env bash
# Installs every Debian package that the build, the programs and the tests need.
# Idempotent: packages already present are left alone; apt-get update runs once.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  libssl-dev openssl libgtest-dev libgmock-dev googletest libbenchmark-dev libp11-kit-dev
  qtbase5-dev libqt5svg5-dev qttools5-dev-tools qttranslations5-l10n libpugixml-dev libeasyloggingpp-dev libqrcodegencpp-dev
  libpcsclite-dev pcscd pcsc-tools vsmartcard-vpcd
  python3 python3-cryptography python3-asn1crypto
  softhsm2 opensc libengine-pkcs11-openssl libnss3-tools libnss3-dev xmlsec1 curl
  xvfb xauth x11-utils x11-apps imagemagick fonts-dejavu-core fonts-lato fonts-liberation2 trayer zbar-tools
  nodejs chromium procps lsof
  python3-lxml
  wrk nginx
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "All packages present."
fi
