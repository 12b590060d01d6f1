#!/usr/bin/env bash
# The Debian package's checks, run by package-test.sh as root inside a throwaway root of their own
# (throwaway-root.sh): made by scripts/make-deb.sh from a built release tree (building nothing),
# checked by lintian, installed with apt-get (nothing downloaded: its dependencies are on the
# machine), its files and dependencies checked, the manager run from /usr (it starts the service
# beside it, which listens and makes the user's TLS material and trust), that user's files removed
# by the package's command, then purged: no file of the package is left. A tolvane installed before
# is purged first, inside the throwaway root only. The runtime folder and the sockets live in
# LAYERS, a short folder of the test's own.
#
#   package-checks.sh RELEASE_TREE WORK_FOLDER LAYERS
set -uo pipefail
tree=$1
work=$2
layers=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
port=16357
# shellcheck source=tests/install/throwaway-root.sh
. "$root/tests/install/throwaway-root.sh"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# Stops here: what follows needs what failed.
give_up() { fail "$*"; exit 1; }

# The first process of its namespace gets only the signals it handles; whatever it started ends
# with it.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

make_throwaway_root "$layers" "$work" || give_up "no throwaway root (overlays over /usr, /etc and /var)"
# The card readers' library is pointed at a socket where no pcscd answers, so the installed
# manager never reads the rig suites' cards.
export PCSCLITE_CSOCK_NAME=$layers/no-pcscd.comm

# apt knows no archive, so nothing is downloaded: the dependencies are on the machine already
# (scripts/install-deps.sh --tests), and a missing one fails the install by its name.
apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts=/dev/null -y -q "$@"
}
package_known() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' tolvane 2>/dev/null) && [ "$state" != not-installed ]
}

if package_known; then
  echo "a tolvane package installed before is there: purged first, in this throwaway root only"
  apt purge tolvane >"$work/purge-before.log" 2>&1 || { cat "$work/purge-before.log" >&2; give_up "apt-get purge tolvane"; }
fi

# --- made from the tree, building nothing -----------------------------------------------------
[ -f "$tree/CMakeCache.txt" ] || give_up "no release tree at $tree"
touch "$work/before-packing"
sleep 1
bash "$root/scripts/make-deb.sh" --tree "$tree" --output "$work" >"$work/make-deb.log" 2>&1 ||
  { cat "$work/make-deb.log" >&2; give_up "scripts/make-deb.sh"; }
cat "$work/make-deb.log"
built=$(find "$tree" \( -name '*.o' -o -name '*.a' -o -name 'tolvane-*-macosx' -o -name tolvane-management \) \
          -newer "$work/before-packing" -print)
[ -z "$built" ] && pass "packing built nothing" || fail "packing built: $built"

# The product's version as the tree generated it from project(), and the changelog's revision.
product_version=$(sed -n 's/^#define TOLVANE_VERSION "\(.*\)"$/\1/p' "$tree/generated/tolvane-version.h")
[ -n "$product_version" ] || give_up "no version in $tree/generated/tolvane-version.h"
revision=$(sed -n '1s/^tolvane ([^-]*-\([^)]*\)).*/\1/p' "$root/packaging/changelog.Debian")
version=$product_version-$revision
deb=$work/tolvane_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || give_up "no $deb (the folder holds: $(ls "$work"))"
[ "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)" = "tolvane $version" ] &&
  pass "named and versioned as the product's version and the changelog's revision: $(basename "$deb")" ||
  fail "control: $(dpkg-deb -f "$deb")"
echo "--- the package's files"
dpkg-deb -c "$deb" | awk '{print $1, $6, $7, $8}'
echo "--- its control fields"
dpkg-deb -f "$deb"

# --- lintian ----------------------------------------------------------------------------------
echo "--- lintian -I --pedantic"
# One run: the info-level and pedantic tags are shown (the programs are hardened and each has a
# manual page), and the status tells of errors alone. Each run takes half a minute.
if lintian -I --pedantic --fail-on error "$deb" >"$work/lintian-pedantic.log" 2>&1; then
  pass "lintian reports no error"
else
  fail "lintian reports errors"
fi
cat "$work/lintian-pedantic.log"
for tag in hardening-no-bindnow hardening-no-fortify-functions no-manual-page; do
  ! grep -q " $tag " "$work/lintian-pedantic.log" && pass "lintian -I --pedantic: no $tag" ||
    fail "lintian -I --pedantic reports $tag"
done

# --- dependencies: each library a program loads comes from a package it depends on, and the
# programs they start are there ---------------------------------------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
# The package names in Depends, alternatives too, less their versions.
depends_on() { tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/ //g' | grep -qxF -- "$1"; }
failures_before=$failures
dpkg-deb -x "$deb" "$work/contents"
# Each library a program loads, as "program library path": the file the loader takes, as ldd finds
# it (another package may carry a copy elsewhere); no path when it finds none.
needed=$(for program in tolvane-management tolvane-service-macosx tolvane-bes-macosx; do
  binary=$work/contents/usr/bin/$program
  libraries=$(ldd "$binary")
  for library in $(objdump -p "$binary" | awk '$1 == "NEEDED" && $2 !~ /^ld-linux/ {print $2}'); do
    echo "$program $library $(awk -v name="$library" '$1 == name && $2 == "=>" {print $3}' <<<"$libraries")"
  done
done)
# Their packages, under either of the names merged /usr gives a file, in one look-up: each one
# reads all of dpkg's file lists.
owners=$(awk 'NF == 3 {print $3; if ($3 ~ /^\/usr\//) print substr($3, 5); else print "/usr" $3}' <<<"$needed" |
           sort -u | xargs -r dpkg -S 2>/dev/null)
owner_named() { awk -v path="$1" '{at = index($0, ": ")} at && substr($0, at + 2) == path' <<<"$owners"; }
owner_of() {
  local alias
  case "$1" in /usr/*) alias=${1#/usr} ;; *) alias=/usr$1 ;; esac
  { owner_named "$1"; owner_named "$alias"; } | head -1 | cut -d: -f1
}
while read -r program library path; do
  owner=
  [ -z "$path" ] || owner=$(owner_of "$path")
  if [ -z "$owner" ]; then
    fail "$program needs $library, which no installed package has"
  elif ! depends_on "$owner"; then
    fail "$program needs $library of $owner, which is not in Depends"
  fi
done <<<"$needed"
for started in libnss3-tools pcscd xdg-utils; do
  depends_on "$started" || fail "$started (a program the programs start) is not in Depends"
done
[ $failures = "$failures_before" ] && pass "Depends: $depends"

# --- no path of the machine that built it: the checkout's, the tree's (generated files) -------
for program in tolvane-management tolvane-service-macosx tolvane-bes-macosx; do
  builder=$(strings -a "$work/contents/usr/bin/$program" | grep -F -e "$root" -e "$(realpath -m "$tree")" -e "$(realpath -m "$root")" | sort -u)
  [ -z "$builder" ] && pass "$program holds no path of the builder" ||
    fail "$program holds paths of the builder: $(head -5 <<<"$builder" | tr '\n' ' ')($(wc -l <<<"$builder") in all)"
done

# --- installed with apt, with its dependencies ------------------------------------------------
apt install "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; give_up "apt-get install $deb"; }
pass "apt-get install $(basename "$deb")"
dpkg -L tolvane | sort >"$work/installed-paths"
expected_files=(
  /etc/xdg/autostart/app.tolvane.Tolvane.desktop
  /lib/systemd/system/tolvane-dispatch.service
  /lib/systemd/system/tolvane-dispatch.socket
  /usr/bin/tolvane-bes-macosx
  /usr/bin/tolvane-management
  /usr/bin/tolvane-pkcs11-host
  /usr/bin/tolvane-remove-user-data
  /usr/bin/tolvane-service-macosx
  /usr/bin/tolvane-trust-stores
  /usr/libexec/tolvane/tolvane-dispatch
  /usr/share/applications/app.tolvane.Tolvane.desktop
  /usr/share/doc/tolvane/changelog.Debian.gz
  /usr/share/doc/tolvane/copyright
  /usr/share/icons/hicolor/64x64/apps/app.tolvane.Tolvane.png
  /usr/share/man/man1/tolvane-bes-macosx.1.gz
  /usr/share/man/man1/tolvane-management.1.gz
  /usr/share/man/man1/tolvane-pkcs11-host.1.gz
  /usr/share/man/man1/tolvane-remove-user-data.1.gz
  /usr/share/man/man1/tolvane-service-macosx.1.gz
  /usr/share/man/man1/tolvane-trust-stores.1.gz
  /usr/share/man/man8/tolvane-dispatch.8.gz
  /usr/share/tolvane/running-programs.sh
  /usr/share/tolvane/uninstall.sh
)
files=$(while read -r path; do [ -d "$path" ] || echo "$path"; done <"$work/installed-paths")
[ "$files" = "$(printf '%s\n' "${expected_files[@]}")" ] && pass "installed files: exactly the expected ones" ||
  fail "installed files differ: $(diff <(printf '%s\n' "${expected_files[@]}") <(echo "$files") | grep '^[<>]' | tr '\n' ' ')"
for program in tolvane-management tolvane-service-macosx tolvane-bes-macosx tolvane-remove-user-data; do
  [ -x "/usr/bin/$program" ] || fail "/usr/bin/$program is not executable"
done
dpkg-query -W -f='${Conffiles}\n' tolvane | grep -q '^ /etc/xdg/autostart/app.tolvane.Tolvane.desktop ' &&
  pass "the autostart entry is a configuration file" || fail "the autostart entry is no conffile"
# The menu's start opens the window; the start at login's is the manager alone.
for pair in '/usr/share/applications/app.tolvane.Tolvane.desktop /usr/bin/tolvane-management --show' \
  '/etc/xdg/autostart/app.tolvane.Tolvane.desktop /usr/bin/tolvane-management'; do
  entry=${pair%% *} exec=${pair#* }
  report=$(desktop-file-validate "$entry" 2>&1)
  [ -z "$report" ] || fail "desktop-file-validate $entry: $report"
  grep -qxF "Exec=$exec" "$entry" || fail "$entry does not start $exec"
done
# The units as systemd reads them (their manual page included), and the socket enabled by the
# maintainer script, which starts nothing where systemd does not run.
verified=$(systemd-analyze verify --root=/ /lib/systemd/system/tolvane-dispatch.socket \
             /lib/systemd/system/tolvane-dispatch.service 2>&1) && [ -z "$verified" ] &&
  pass "systemd-analyze verify: the units are sound" || fail "systemd-analyze verify: $verified"
wants=/etc/systemd/system/sockets.target.wants/tolvane-dispatch.socket
[ "$(readlink "$wants")" = /lib/systemd/system/tolvane-dispatch.socket ] &&
  pass "the socket is enabled" || fail "the socket is not enabled ($wants: $(readlink "$wants"))"
[ -x /usr/libexec/tolvane/tolvane-dispatch ] || fail "/usr/libexec/tolvane/tolvane-dispatch is not executable"
gzip -dc /usr/share/doc/tolvane/changelog.Debian.gz | head -1 | grep -qF "tolvane ($version) " ||
  fail "changelog.Debian.gz does not start with this version"

# --- the manager from /usr starts the service beside it ---------------------------------------
home=$work/home
runtime=$layers/runtime
mkdir -p "$home" "$runtime"
chmod 0700 "$runtime"
manager=
service=
end_session() {
  local pid
  for pid in $manager $service; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $manager $service; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  [ -z "$manager" ] || wait "$manager" 2>/dev/null
  manager=
  service=
}
user_env=(env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home" XDG_RUNTIME_DIR="$runtime")
chromium_store=$home/.local/share/pki/nssdb
holders=$(ss -Hltn "sport = :$port")
[ -z "$holders" ] || give_up "127.0.0.1:$port is held before the manager starts: $holders"
"${user_env[@]}" /usr/bin/tolvane-management >"$work/manager.out" 2>&1 &
manager=$!
for _ in $(seq 300); do
  for pid in $(pgrep -P "$manager"); do
    [ "$(readlink "/proc/$pid/exe")" = /usr/bin/tolvane-service-macosx ] && service=$pid
  done
  [ -n "$service" ] && [ "$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/")" = 200 ] && break
  kill -0 "$manager" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$service" ]; then
  fail "the manager from /usr started no /usr/bin/tolvane-service-macosx within 30 s (its output: $(cat "$work/manager.out"))"
else
  listener=$(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
  [ "$listener" = "$service" ] && pass "the manager from /usr started /usr/bin/tolvane-service-macosx, which listens" ||
    fail "127.0.0.1:$port is held by process '$listener', not the service $service the manager started"
  # A fresh home has no ~/.pki: the store Chromium reads is then the one below the data folder.
  certutil -L -d "sql:$chromium_store" -n "Tolvane Localhost Root CA" >/dev/null 2>&1 &&
    pass "the user's first start made the trust in $chromium_store" || fail "no root in $chromium_store"
  [ ! -e "$home/.pki" ] || fail "the first start made $home/.pki beside the data folder's store"
fi
end_session

# --- where systemd runs: the maintainer scripts end the services that bind the port themselves,
# then start the socket; removal stops it. systemctl and deb-systemd-invoke are stand-ins that
# record their calls, each with the port's holders at that moment -------------------------------
mkdir -p /run/systemd/system
calls=$work/systemd-calls
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $* [held: $(ss -Hltn "sport = :%s" | wc -l)]" >>%s\n' "$tool" "$port" "$calls" \
    >"/usr/local/sbin/$tool"
  chmod 0755 "/usr/local/sbin/$tool"
done
"${user_env[@]}" /usr/bin/tolvane-service-macosx >"$work/older-kind.out" 2>&1 &
service=$!
for _ in $(seq 300); do [ -n "$(ss -Hltn "sport = :$port")" ] && break; sleep 0.1; done
[ -n "$(ss -Hltn "sport = :$port")" ] || fail "the service binding the port itself did not listen"
if PATH=/usr/local/sbin:$PATH /var/lib/dpkg/info/tolvane.postinst configure "$version" >"$work/postinst.log" 2>&1; then
  expected=$(printf '%s\n' "systemctl --system daemon-reload [held: 0]" "deb-systemd-invoke start tolvane-dispatch.socket [held: 0]" \
                                "deb-systemd-invoke try-restart tolvane-dispatch.service [held: 0]")
  [ "$(cat "$calls" 2>/dev/null)" = "$expected" ] &&
    pass "postinst where systemd runs: the service holding the port ended, then the socket started" ||
    fail "postinst where systemd runs called: $(cat "$calls" 2>/dev/null) (expected: $expected)"
else
  fail "postinst configure ended with status $?: $(cat "$work/postinst.log")"
fi
kill -0 "$service" 2>/dev/null && fail "postinst left the service that held the port running"
end_session
rm -f "$calls"
PATH=/usr/local/sbin:$PATH /var/lib/dpkg/info/tolvane.prerm remove >"$work/prerm.log" 2>&1 ||
  fail "prerm remove ended with status $?: $(cat "$work/prerm.log")"
[ "$(cat "$calls" 2>/dev/null)" = "deb-systemd-invoke stop tolvane-dispatch.socket tolvane-dispatch.service [held: 0]" ] &&
  pass "prerm where systemd runs: the socket and the dispatcher stopped" || fail "prerm called: $(cat "$calls" 2>/dev/null)"
rm -rf /run/systemd/system /usr/local/sbin/systemctl /usr/local/sbin/deb-systemd-invoke

# --- one user's files removed by the package's command; the programs stay ---------------------
localtls=$home/.local/share/tolvane-service-macosx/LocalTLS
[ -d "$localtls" ] || fail "the first start made no $localtls"
if "${user_env[@]}" /usr/bin/tolvane-remove-user-data --logs >"$work/remove-user-data.log" 2>&1; then
  pass "tolvane-remove-user-data"
else
  fail "tolvane-remove-user-data ended with status $?"
fi
cat "$work/remove-user-data.log"
for path in "$localtls" "$home/.config/com.velk.tolvane/TolvaneJSONPService.conf" \
            "$home/.config/Tolvane/tolvane-management.conf" "$home/Library/Logs/Tolvane"; do
  [ ! -e "$path" ] || fail "tolvane-remove-user-data left $path"
done
! certutil -L -d "sql:$chromium_store" -n "Tolvane Localhost Root CA" >/dev/null 2>&1 ||
  fail "tolvane-remove-user-data left the root in $chromium_store"
[ -x /usr/bin/tolvane-management ] || fail "tolvane-remove-user-data removed the installed manager"

# --- purged: nothing of it is left --------------------------------------------------------------
apt purge tolvane >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge tolvane"; }
package_known && fail "dpkg still knows tolvane after the purge"
left=$(while read -r path; do [ -d "$path" ] || [ ! -e "$path" ] || echo "$path"; done <"$work/installed-paths")
for folder in /usr/share/doc/tolvane /usr/share/tolvane; do [ ! -e "$folder" ] || left="$left $folder"; done
[ -z "$left" ] && pass "purged: no installed file is left" || fail "left after the purge: $left"
[ ! -e "$wants" ] && [ ! -L "$wants" ] && pass "purged: the socket is no longer enabled" || fail "left after the purge: $wants"

[ $failures = 0 ] || exit 1
echo "all checks passed"
