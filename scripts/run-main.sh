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
# TOLVANE_RUN_ONLY=1 skips the installing and building and runs what the prefix holds;
# TOLVANE_BUILD_ONLY=1 stops once the programs are built and installed into the prefix, and says where.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
prefix=$(realpath -m "${TOLVANE_PREFIX:-$HOME/.local/tolvane}")
bin=$prefix/bin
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
  # The test-only parts stay out even when the tree was once configured with them.
  cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TEST_SMARTCARD_CONFIG=OFF \
    -DTOLVANE_TEST_SEAMS=OFF -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build build/release -j "$(nproc)" --target tolvane-service-macosx tolvane-bes-macosx tolvane-management
fi
# The suite an earlier run left running from the prefix would keep its programs, its configuration
# and its environment (a second manager only hands it "show"): ended, the manager first, as it
# would start its service again.
for program in tolvane-management tolvane-service-macosx; do
  end_program "$bin/$program" ": this run replaces it"
done
if [ -z "${TOLVANE_RUN_ONLY:-}" ]; then
  cmake --install build/release --prefix "$prefix" >/dev/null
fi

echo "programs:    $bin/ (tolvane-management, tolvane-service-macosx, tolvane-bes-macosx)"

# An XDG base folder from its variable; a relative one is invalid and ignored, as the session
# ignores it.
xdg_folder() {
  case "${1:-}" in /*) printf '%s' "$1" ;; *) printf '%s' "$2" ;; esac
}
# The menu entry, its icon and the start at login where the user's session reads them, copied
# from the prefix (its entries name its programs by absolute path); the prefix /usr has them
# there already. A start at login the user turned off (Hidden=true, or GNOME's
# X-GNOME-Autostart-enabled=false) stays off.
place_desktop_entries() {
  local data config entry=app.tolvane.Tolvane.desktop icon=icons/hicolor/64x64/apps/app.tolvane.Tolvane.png
  [ "$prefix" != /usr ] && [ -f "$prefix/share/applications/$entry" ] || return 0
  data=$(xdg_folder "${XDG_DATA_HOME:-}" "$HOME/.local/share")
  config=$(xdg_folder "${XDG_CONFIG_HOME:-}" "$HOME/.config")
  install -D -m 0644 "$prefix/share/applications/$entry" "$data/applications/$entry"
  install -D -m 0644 "$prefix/share/$icon" "$data/$icon"
  echo "menu entry:  $data/applications/$entry"
  if [ -f "$config/autostart/$entry" ] &&
     grep -Eqx 'Hidden=true|X-GNOME-Autostart-enabled=false' "$config/autostart/$entry"; then
    echo "start at login: off ($config/autostart/$entry turns it off)"
  else
    install -D -m 0644 "$prefix/etc/xdg/autostart/$entry" "$config/autostart/$entry"
    echo "start at login: $config/autostart/$entry"
  fi
}
place_desktop_entries
[ -z "${TOLVANE_BUILD_ONLY:-}" ] || exit 0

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

# The service would end at once with status 3: say who holds the port (process id and program, as
# ss shows them to this user) and how to end it, and end with that status.
explain_port_held() {
  local listing pids pid program
  echo "run-main.sh: another program holds 127.0.0.1:$port, so the signing service cannot listen (status 3)." >&2
  listing=$(ss -Hltnp "sport = :$port" 2>/dev/null || true)
  pids=$(grep -o 'pid=[0-9]*' <<<"$listing" | cut -d= -f2 | sort -un || true)
  if [ -n "$pids" ]; then
    echo "It is held by:" >&2
    for pid in $pids; do
      program=$(readlink "/proc/$pid/exe" 2>/dev/null || ps -o comm= -p "$pid" 2>/dev/null || echo "?")
      echo "  process $pid: $program" >&2
    done
    # shellcheck disable=SC2086
    echo "End it with  kill" $pids " and run this again (a signing service keeps running when its tray" \
      "manager is ended other than by its menu's \"Uygulamayı Kapat\")." >&2
  else
    echo "Its holder is not shown to $(id -un): find it with  sudo ss -ltnp 'sport = :$port'  (without sudo:" \
      " su -c \"ss -ltnp 'sport = :$port'\"; ss is in iproute2; it shows users:((\"name\",pid=N,...))), end it" \
      "with  kill N  (as its user), then run this again." >&2
  fi
  exit 3
}

echo "logs:        $logs/ (tolvane-management.log, tolvane-service.log, tolvane-bes.log)"
echo "status page: https://127.0.0.1:$port/"

if ! tray_available; then
  if port_held; then explain_port_held; fi
  if [ -z "${DISPLAY:-}" ]; then
    echo "no display: the signing service runs in the foreground (Ctrl-C ends it)"
  else
    echo "no system tray on $DISPLAY (GNOME shows one with its AppIndicator extension):"
    echo "the signing service runs in the foreground (Ctrl-C ends it)"
  fi
  exec "$bin/tolvane-service-macosx"
fi

# Its log holds everything it says; its warnings stay on the terminal too.
"$bin/tolvane-management" >/dev/null &
manager=$!

# The services the manager started: its children running the service of this prefix.
services_of_manager() {
  local pid
  for pid in $(pgrep -P "$manager" 2>/dev/null); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$bin/tolvane-service-macosx" ] && echo "$pid"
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
# Said only once the manager has stayed up: one that ends at once (another manager of the user's
# session took the bus, the tray went away) ends the script with its status.
for _ in $(seq 20); do
  if is_gone "$manager"; then
    status=0
    wait "$manager" || status=$?
    echo "run-main.sh: the tray manager ended within 2 s (status $status); its log: $logs/tolvane-management.log" >&2
    exit "$status"
  fi
  sleep 0.1
done
echo "the tray manager runs and starts the signing service beside it (Ctrl-C ends both)"
# The manager's own exit entry ends the service and the manager; this script ends with them.
wait "$manager"
