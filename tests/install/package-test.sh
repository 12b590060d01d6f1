#!/usr/bin/env bash
# The Debian package, as root, without touching the machine: package-checks.sh makes it from a
# built release tree, checks, installs, runs and purges it inside a throwaway root
# (throwaway-root.sh), nested in an outer one that holds a stand-in `tolvane` package installed
# before; once the inner root has ended, the stand-in must be there unchanged. Killed at any step,
# even outright, the test leaves the machine's packages and files as they were. The layers, the
# runtime folder and the sockets live in a short folder of /tmp of the test's own, removed at the
# end (only an empty folder is left when the test is killed outright).
#
#   package-test.sh RELEASE_TREE WORK_FOLDER
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/throwaway-root.sh
. "$here/throwaway-root.sh"

# --- inside the outer root: the stand-in, the checks in the inner root, the stand-in again ------
if [ "${1:-}" = --outer ]; then
  tree=$2
  work=$3
  layers=$4
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  make_throwaway_root "$layers" "$work" || { echo "FAIL: no throwaway root (overlays over /usr, /etc and /var)" >&2; exit 1; }
  # A path the real package holds too: an upgrade or purge that reached this root would take it.
  marker=/usr/share/tolvane/stand-in
  standin=$layers/stand-in
  mkdir -p "$standin/DEBIAN" "$standin${marker%/*}"
  echo "a tolvane installed before the package test" >"$standin$marker"
  cat >"$standin/DEBIAN/control" <<'EOF'
Package: tolvane
Version: 0.0.1-standin
Architecture: all
Maintainer: Tolvane tests <tests@tolvane.invalid>
Description: stand-in for a tolvane installed before the package test
EOF
  { dpkg-deb --root-owner-group --build "$standin" "$layers/stand-in.deb" && dpkg -i "$layers/stand-in.deb"; } \
    >"$work/stand-in.log" 2>&1 || { cat "$work/stand-in.log" >&2; echo "FAIL: the stand-in tolvane was not installed" >&2; exit 1; }
  fingerprint() {
    dpkg-query -W -f='${Version} ${db:Status-Abbrev}\n' tolvane 2>&1
    md5sum "$marker" /var/lib/dpkg/info/tolvane.list 2>&1
  }
  before=$(fingerprint)

  mkdir "$layers/inner"
  start_in_namespace bash "$here/package-checks.sh" "$tree" "$work" "$layers/inner"
  wait_for_namespace $!
  status=$?

  after=$(fingerprint)
  if [ "$after" = "$before" ]; then
    echo "ok: the tolvane installed before is there unchanged: ${after//$'\n'/; }"
  else
    echo "FAIL: the tolvane installed before changed: ${before//$'\n'/; } -> ${after//$'\n'/; }" >&2
    status=1
  fi
  [ ! -e /usr/bin/tolvane-management ] || { echo "FAIL: the inner root's install reached the outer root" >&2; status=1; }
  exit $status
fi

# --- on the machine -------------------------------------------------------------------------
tree=$(realpath -m "$1")
work=$(realpath -m "$2")
if [ "$(id -u)" != 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
for tool in apt-get dpkg-deb lintian desktop-file-validate objdump strings curl certutil ss unshare setpriv; do
  if ! command -v "$tool" >/dev/null; then
    if [ -n "${TOLVANE_REQUIRE_TOOLS:-}" ]; then
      echo "FAIL: $tool is missing" >&2
      exit 1
    fi
    echo "skipped: $tool is missing"
    exit 77
  fi
done
rm -rf "$work"
mkdir -p "$work"
# Short whatever the checkout's path: a local socket's path is at most 107 bytes.
layers=$(mktemp -d /tmp/tolvane-package.XXXXXX)
start_in_namespace bash "$0" --outer "$tree" "$work" "$layers"
wait_for_namespace $!
status=$?
# Its tmpfs went with the namespace.
rmdir "$layers"
exit $status
