#!/usr/bin/env bash
# Run as root or as the desktop user who will use Tolvane (then missing packages are installed
# through sudo, and the build, the prefix and the logs are that user's).
# Installs what is needed, builds the three programs, installs them side by side into one prefix
# ($TOLVANE_PREFIX, else ~/.local/tolvane; the programs in its bin/) and runs the main job from
# there: with a display and a system tray, the tray manager, which starts the signing service
# beside it; otherwise the signing service in the foreground on 127.0.0.1:16357. Ctrl-C ends the
# manager and the service it started (or the service). A manager and a service already running
# from the prefix (an earlier run's) are ended first, and named: this run replaces them.
# Without a tray, a port already held by another program ends the script with status 3, naming
# the holder and the command that ends it.
# With the tray it says what became of the service (it listens, or it ended and why), and at the
# end one line naming what ended the suite (a later run, the uninstaller, the manager's menu, a
# signal), with the status the README names.
# The menu entry, its icon and the start at login are copied where the user's session reads them.
# TOLVANE_RUN_ONLY=1 skips the installing and building and runs what the prefix holds;
# TOLVANE_BUILD_ONLY=1 stops once the programs are built and installed into the prefix, and says where.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
prefix=$(realpath -m "${TOLVANE_PREFIX:-$HOME/.local/tolvane}")
bin=$prefix/bin
# A prefix the desktop entries cannot name is refused at once, as its install would refuse it
# (cmake comes with the packages below when it is not there yet).
if command -v cmake >/dev/null && ! cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$root/cmake/check-install-prefix.cmake"; then
  exit 1
fi
logs=$HOME/Library/Logs/Tolvane
# shellcheck source=scripts/running-programs.sh
. "$root/scripts/running-programs.sh"

# A build tree left by another user's run (root's, most often) that this user cannot write.
check_build_tree() {
  local path user
  user=$(id -un)
  for path in build build/release build/release/CMakeCache.txt; do
    if [ -e "$path" ] && ! [ -w "$path" ]; then
      echo "run-main.sh: $root/$path is $(stat -c %U -- "$path")'s, left by an earlier run as that user, and $user cannot write it." >&2
      echo "As root, give the build folder to $user (chown -R $user: $root/build) or remove the tree" \
        "(rm -rf $root/${path%/CMakeCache.txt}), then run this again." >&2
      exit 1
    fi
  done
}

if [ -z "${TOLVANE_RUN_ONLY:-}" ]; then
  check_build_tree
  bash scripts/install-deps.sh
  # The test-only parts stay out even when the tree was once configured with them; Debian's
  # hardening is in.
  cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TEST_SMARTCARD_CONFIG=OFF \
    -DTOLVANE_TEST_SEAMS=OFF -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF -DTOLVANE_HARDENING=ON >/dev/null
  # The dispatcher only the Debian package installs (scripts/make-deb.sh packs this tree).
  cmake --build build/release -j "$(nproc)" --target tolvane-service-macosx tolvane-pkcs11-host tolvane-trust-stores tolvane-bes-macosx tolvane-management \
    tolvane-dispatch
fi
# The suite an earlier run left running from the prefix would keep its programs, its configuration
# and its environment (a second manager only hands it "show"): ended, the manager first, as it
# would start its service again.
ended_before=
for program in tolvane-management tolvane-service-macosx; do
  if [ -n "${TOLVANE_BUILD_ONLY:-}" ]; then
    said=$(end_program "$bin/$program" ": its files are replaced, and this run starts nothing" USR1)
  else
    said=$(end_program "$bin/$program" ": this run replaces it" USR1)
  fi
  [ -z "$said" ] || { echo "$said"; ended_before=1; }
done
if [ -z "${TOLVANE_RUN_ONLY:-}" ]; then
  cmake --install build/release --prefix "$prefix" >/dev/null
fi

# Every program the install puts there, as the install's own list names them.
programs=$(sed -n 's|^bin/||p' "$root/cmake/installed-files.txt" | paste -sd, | sed 's/,/, /g')
echo "programs:    $bin/ ($programs)"

# An XDG base folder from its variable; a relative one is invalid and ignored, as the session
# ignores it.
xdg_folder() {
  case "${1:-}" in /*) printf '%s' "$1" ;; *) printf '%s' "$2" ;; esac
}
# The menu entry, its icon and the start at login where the user's session reads them, copied
# from the prefix (its entries name its programs by absolute path); the prefix /usr has them
# there already. A user's copy that turns the start at login off stays as it is.
place_desktop_entries() {
  local data config entry=app.tolvane.Tolvane.desktop icon=icons/hicolor/64x64/apps/app.tolvane.Tolvane.png
  [ "$prefix" != /usr ] && [ -f "$prefix/share/applications/$entry" ] || return 0
  data=$(xdg_folder "${XDG_DATA_HOME:-}" "$HOME/.local/share")
  config=$(xdg_folder "${XDG_CONFIG_HOME:-}" "$HOME/.config")
  install -D -m 0644 "$prefix/share/applications/$entry" "$data/applications/$entry"
  install -D -m 0644 "$prefix/share/$icon" "$data/$icon"
  echo "menu entry:  $data/applications/$entry"
  echo "icon:        $data/$icon"
  if [ -f "$config/autostart/$entry" ] && turns_start_off "$config/autostart/$entry"; then
    echo "start at login: off ($config/autostart/$entry turns it off)"
  else
    install -D -m 0644 "$prefix/etc/xdg/autostart/$entry" "$config/autostart/$entry"
    echo "start at login: $config/autostart/$entry"
  fi
  say_package_shadowed "$data/applications/$entry" "$config/autostart/$entry"
}
# The package's entries (the system's folders) have the same names: the user's copies shadow them,
# so the menu and the login run this build. Said, with the way back.
say_package_shadowed() {
  local dir system=""
  local IFS=:
  for dir in ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}; do
    [ -f "$dir/applications/app.tolvane.Tolvane.desktop" ] && system=$dir/applications/app.tolvane.Tolvane.desktop && break
  done
  if [ -z "$system" ]; then
    for dir in ${XDG_CONFIG_DIRS:-/etc/xdg}; do
      [ -f "$dir/autostart/app.tolvane.Tolvane.desktop" ] && system=$dir/autostart/app.tolvane.Tolvane.desktop && break
    done
  fi
  unset IFS
  [ -n "$system" ] || return 0
  echo "the package's Tolvane is installed too ($system): the entries above take its place for $(id -un)," \
    "so the applications menu and the login run this build ($bin)."
  echo "To go back to the package's: TOLVANE_PREFIX=$prefix bash scripts/uninstall.sh (removes this build and" \
    "these entries), or" \
    "delete $1 and $2."
}
place_desktop_entries
if [ -n "${TOLVANE_BUILD_ONLY:-}" ]; then
  if [ -n "$ended_before" ]; then
    echo "The suite that ran is ended and nothing is started: start Tolvane from the applications menu" \
      "(Tolvane), or run  $bin/tolvane-management &  or run this again without TOLVANE_BUILD_ONLY."
  fi
  exit 0
fi

# A tray host for the manager's icon, found as the toolkit finds one: the owner of the X tray
# selection of the display's screen, or a StatusNotifier host on the session bus (KDE; GNOME with
# its AppIndicator extension).
tray_available() {
  [ -n "${DISPLAY:-}" ] || return 1
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gdbus >/dev/null &&
     timeout 5 gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
       --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
       IsStatusNotifierHostRegistered 2>/dev/null | grep -q true; then
    return 0
  fi
  python3 "$root/scripts/tray-owned.py"
}

port=16357

# Whether another program holds the service's port, tried as the service takes it; the probe
# never listens.
port_held() {
  python3 -c '
import errno, socket, sys
probe = socket.socket()
probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    probe.bind(("127.0.0.1", int(sys.argv[1])))
except OSError as error:
    sys.exit(0 if error.errno == errno.EADDRINUSE else 1)
sys.exit(1)' "$port"
}

# Who holds the port, in the service's own words for it: sets holder to "another program", or for
# another user's listener "Tolvane or another program of user NAME" when that user runs the
# service (else "a program of user NAME"), and holder_user to that user (empty for this user's).
find_port_holder() {
  local uid
  holder="another program"
  holder_user=
  uid=$(awk -v end=":$(printf '%04X' "$port")" '$4 == "0A" && substr($2, length($2) - 4) == end { print $8; exit }' \
          /proc/net/tcp /proc/net/tcp6 2>/dev/null || true)
  [ -n "$uid" ] && [ "$uid" != "$(id -u)" ] || return 0
  holder_user=$(getent passwd "$uid" | cut -d: -f1 || true)
  holder_user=${holder_user:-$uid}
  if pgrep -u "$uid" -x tolvane-service >/dev/null 2>&1; then
    holder="Tolvane or another program of user $holder_user"
  else
    holder="a program of user $holder_user"
  fi
}

# The service ends, or would end at once, with status 3: say so (the first argument, where
# @holder@ stands for who holds the port), who holds it (process id and program, as ss shows them
# to this user), how to end it and what to do then (the second).
explain_port_held() {
  local listing pids pid program
  find_port_holder
  echo "run-main.sh: ${1//@holder@/$holder}" >&2
  listing=$(ss -Hltnp "sport = :$port" 2>/dev/null || true)
  pids=$(grep -o 'pid=[0-9]*' <<<"$listing" | cut -d= -f2 | sort -un || true)
  if [ -n "$pids" ]; then
    echo "It is held by:" >&2
    for pid in $pids; do
      program=$(program_of "$pid"); [ -n "$program" ] || program=$(ps -o comm= -p "$pid" 2>/dev/null || echo "?")
      echo "  process $pid: $program" >&2
    done
    # shellcheck disable=SC2086
    echo "End it with  kill" $pids " and $2 (a signing service keeps running when its tray" \
      "manager is ended other than by its menu's \"Uygulamayı Kapat\")." >&2
  elif [ -n "$holder_user" ]; then
    echo "It is user $holder_user's: once $holder_user ends it (or logs out), $2." >&2
  else
    echo "Its holder is not shown to $(id -un): find it with  sudo ss -ltnp 'sport = :$port'  (without sudo:" \
      " su -c \"ss -ltnp 'sport = :$port'\"; ss is in iproute2; it shows users:((\"name\",pid=N,...))), end it" \
      "with  kill N  (as its user), then $2." >&2
  fi
}

echo "logs:        $logs/ (tolvane-management.log, tolvane-service.log, tolvane-bes.log)"
echo "status page: https://127.0.0.1:$port/"

if ! tray_available; then
  if port_held; then
    explain_port_held "@holder@ holds 127.0.0.1:$port, so the signing service cannot listen (status 3)." \
      "run this again"
    exit 3
  fi
  if [ -z "${DISPLAY:-}" ]; then
    echo "no display: the signing service runs in the foreground (Ctrl-C ends it)"
  else
    echo "no system tray on $DISPLAY (GNOME shows one with its AppIndicator extension):"
    echo "the signing service runs in the foreground (Ctrl-C ends it)"
  fi
  exec "$bin/tolvane-service-macosx"
fi

# Its log holds everything it says; its warnings stay on the terminal too. What it logs from here
# on tells what became of its service.
manager_log=$logs/tolvane-management.log
log_start=$(stat -c %s -- "$manager_log" 2>/dev/null || echo 0)
"$bin/tolvane-management" >/dev/null &
manager=$!

# The services the manager started: its children running the service of this prefix.
services_of_manager() {
  local pid
  for pid in $(pgrep -P "$manager" 2>/dev/null); do
    [ "$(program_of "$pid")" = "$(realpath -m "$bin/tolvane-service-macosx")" ] && echo "$pid"
  done
  return 0
}

stop() {
  trap - INT TERM HUP
  local services
  services=$(services_of_manager)
  kill -TERM "$manager" 2>/dev/null || true
  wait "$manager" 2>/dev/null || true
  # shellcheck disable=SC2086
  [ -z "$services" ] || kill -TERM $services 2>/dev/null || true
  exit 130
}
trap stop INT TERM HUP
# Another run or the uninstaller says so before it ends the manager (end_program).
ended_by=
told=
trap 'ended_by="a later run of run-main.sh ended this suite"; told=1' USR1
trap 'ended_by="scripts/uninstall.sh removed this suite"; told=1' USR2

# Whether the X display still takes a connection: at a logout it goes with the session (and the
# manager ends with status 1, as the toolkit does when its display is lost).
display_open() {
  python3 -c 'import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
sys.exit(0 if x.XOpenDisplay(None) else 1)' 2>/dev/null
}

# One line for the manager's end, and this script's status: 0 for an end asked for (its menu's
# "Uygulamayı Kapat", a later run, the uninstaller, the session's end), else the manager's.
manager_ended() {
  local status=$1
  if [ -n "$ended_by" ]; then
    echo "run-main.sh: $ended_by: its tray manager and signing service are ended (status 0)." >&2
    status=0
  elif [ "$status" = 0 ]; then
    echo "run-main.sh: the tray manager was closed from its menu (\"Uygulamayı Kapat\") with its signing service (status 0)." >&2
  elif ! display_open; then
    echo "run-main.sh: the session on display $DISPLAY ended (a logout), and the tray manager with it (status 0)." >&2
    status=0
  elif [ "$status" -gt 128 ]; then
    echo "run-main.sh: the tray manager was ended by signal $(kill -l "$status") from another program" \
      "(status $status); its log: $manager_log" >&2
  else
    echo "run-main.sh: the tray manager ended with status $status; its log: $manager_log" >&2
  fi
  exit "$status"
}

# Waits for the manager to end, through the signals above.
wait_for_manager() {
  local status
  while :; do
    told=
    status=0
    wait "$manager" || status=$?
    [ -n "$told" ] || manager_ended "$status"
  done
}

# Said only once the manager has stayed up: one that ends at once (another manager of the user's
# session took the bus, the tray went away) ends the script with its status.
for _ in $(seq 20); do
  is_gone "$manager" && wait_for_manager
  sleep 0.1
done
echo "the tray manager runs and starts the signing service beside it (Ctrl-C ends both)"

# What became of the service within the manager's usual start time (its trust set-up first):
# it listens, or it ended, from the manager's log.
service_start_seconds=60
service_outcome() {
  local pid listing said code
  listing=$(ss -Hltnp "sport = :$port" 2>/dev/null || true)
  for pid in $(services_of_manager); do
    if grep -q "pid=$pid," <<<"$listing"; then
      echo "the signing service listens on 127.0.0.1:$port"
      return 0
    fi
  done
  said=$(tail -c +"$((log_start + 1))" -- "$manager_log" 2>/dev/null || true)
  if grep -q "TolvaneService could not listen" <<<"$said"; then
    explain_port_held "the signing service ended: @holder@ holds 127.0.0.1:$port (status 3); the tray manager runs on and starts it here by itself once the port is free." \
      "the tray manager starts the service here by itself"
    return 0
  fi
  code=$(grep -o 'TolvaneService exited with code [0-9-]*' <<<"$said" | tail -n 1 | grep -o '[0-9-]*$' || true)
  if [ -n "$code" ]; then
    echo "run-main.sh: the signing service ended with status $code; its log: $logs/tolvane-service.log" \
      "(the tray manager starts it again, at most three times in five minutes)" >&2
    return 0
  fi
  return 1
}
waited=0
until service_outcome; do
  is_gone "$manager" && wait_for_manager
  if [ $waited -ge $((service_start_seconds * 5)) ]; then
    echo "run-main.sh: the signing service does not listen after $service_start_seconds s; its log:" \
      "$logs/tolvane-service.log" >&2
    break
  fi
  sleep 0.2
  waited=$((waited + 1))
done
# The manager's own exit entry ends the service and the manager; this script ends with them.
wait_for_manager
