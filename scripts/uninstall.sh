#!/usr/bin/env bash
# Removes Tolvane for the current user: ends the tray manager and the signing service, takes every
# certificate under the service's root nickname out of both of Chromium's stores (~/.pki/nssdb and
# $XDG_DATA_HOME/pki/nssdb) and every Firefox profile ($XDG_CONFIG_HOME/mozilla/firefox, else
# ~/.config/mozilla/firefox, ~/.mozilla/firefox, and Flatpak's and Snap's folders), and deletes the
# installed programs, the local TLS material, the settings files and the bus socket, the menu
# entry, the icon and the start at login (in the prefix, and the copies in
# $XDG_DATA_HOME/applications, $XDG_DATA_HOME/icons/hicolor and $XDG_CONFIG_HOME/autostart when
# they name this prefix's manager).
# With --logs the logs go too. Prints what it removed and what it left, each with its path; exits 1
# when something could not be removed.
#
#   bash scripts/uninstall.sh [--logs] [--user-only [--forget-start-at-login]]
#
# --user-only leaves the prefix alone (the Debian package's tolvane-remove-user-data). It ends the
# user's tray manager and service of every install (the package's and one in the home), keeps the
# user's autostart copy that turns the start at login off (--forget-start-at-login removes it too),
# and names an install in the home it leaves, with the command that removes it.
# TOLVANE_PREFIX names the prefix the programs were installed into (else ~/.local/tolvane);
# XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR are honoured as the programs honour them.
# Nothing is removed through a link: a path is removed only when every folder between its base
# (the prefix, the data, configuration or logs folder) and it is a real folder.
set -u
# shellcheck source=scripts/running-programs.sh
. "$(dirname "$0")/running-programs.sh"

readonly ROOT_NICKNAME="Tolvane Localhost Root CA"
readonly BUS_NAME="com.tolvane.desktop.bus"
# The AKIS module where the README has it put, and the folders made for it, deepest first.
readonly AKIS_MODULE="bin/drivers/akis/x64/libakisp11.so"
readonly AKIS_FOLDERS=(bin/drivers/akis/x64 bin/drivers/akis bin/drivers)

remove_logs=0
user_only=0
forget_start_at_login=0
for argument in "$@"; do
  case "$argument" in
    --logs) remove_logs=1 ;;
    --user-only) user_only=1 ;;
    --forget-start-at-login) forget_start_at_login=1 ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "uninstall.sh: unknown argument: $argument (only --logs, --user-only and --forget-start-at-login)" >&2
       exit 2 ;;
  esac
done
if [ $forget_start_at_login = 1 ] && [ $user_only = 0 ]; then
  echo "uninstall.sh: --forget-start-at-login goes with --user-only (the whole removal takes the entry anyway)" >&2
  exit 2
fi

if [ -z "${HOME:-}" ] || [ "$HOME" = / ]; then
  echo "uninstall.sh: HOME is not set to a home folder" >&2
  exit 2
fi

prefix=$(realpath -m "${TOLVANE_PREFIX:-$HOME/.local/tolvane}")
home=$(realpath -m "$HOME")
# The files `cmake --install` writes, relative to the prefix: every line, the last one too when
# it has no line end, each less a CR (as cmake reads the list).
installed=()
list=$(dirname "$0")/../cmake/installed-files.txt
[ $user_only = 0 ] || list=/dev/null
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%$'\r'}
  case "$line" in ''|'#'*) ;; *) installed+=("$line") ;; esac
done < "$list"
if [ $user_only = 0 ] && [ ${#installed[@]} -eq 0 ]; then
  echo "uninstall.sh: cmake/installed-files.txt of the checkout names no installed file" >&2
  exit 2
fi
# An XDG base folder from its variable; a relative one is invalid and ignored, as the programs
# ignore it.
xdg_folder() {
  case "${1:-}" in /*) printf '%s' "$1" ;; *) printf '%s' "$2" ;; esac
}
config=$(xdg_folder "${XDG_CONFIG_HOME:-}" "$HOME/.config")
data=$(xdg_folder "${XDG_DATA_HOME:-}" "$HOME/.local/share")
failures=0

removed() { printf 'removed %s\n' "$1"; }
failed() { printf 'could not remove %s\n' "$1" >&2; failures=$((failures + 1)); }

left() { printf 'left %s: %s\n' "$1" "$2"; }

is_there() { [ -e "$1" ] || [ -L "$1" ]; }

# Whether the path lies under its base through real folders only: no folder between them is a
# link (or anything but a folder). A path outside its base never passes.
reached_directly() {
  local base=$1 path=$2 at part
  case "$path" in "$base"/?*) ;; *) return 1 ;; esac
  local -a parts
  IFS=/ read -r -a parts <<< "${path#"$base"/}"
  at=$base
  for part in "${parts[@]:0:${#parts[@]}-1}"; do
    at=$at/$part
    [ -L "$at" ] && return 1
    is_there "$at" && ! [ -d "$at" ] && return 1
  done
  return 0
}

# Whether the path may be touched: it is there and reached through real folders only (else it is
# named and left).
reachable() {
  is_there "$2" || return 1
  reached_directly "$1" "$2" && return 0
  left "$2" "reached through a link"
  return 1
}

# Removes what the command took away, or counts it as not removed.
removed_by() {
  local path=$1; shift
  if "$@" -- "$path" 2>/dev/null && ! is_there "$path"; then removed "$path"; else failed "$path"; fi
}

# A file of ours by its name below the base: a regular file, a socket or a link (the link itself),
# never a folder.
remove_file() {
  local base=$1 path=$2
  reachable "$base" "$path" || return 0
  if [ -L "$path" ] || [ -f "$path" ] || [ -S "$path" ]; then
    removed_by "$path" rm -f
  else
    left "$path" "not a file"
  fi
}

# A folder of ours below the base, whole: only a real folder, never a link to one.
remove_folder() {
  local base=$1 path=$2
  reachable "$base" "$path" || return 0
  if [ -L "$path" ]; then
    left "$path" "a link"
  elif [ -d "$path" ]; then
    removed_by "$path" rm -rf
  else
    left "$path" "not a folder"
  fi
}

# A folder below the base only when nothing is left in it (it may hold what is not ours), never
# through a link; with "say", what is left is named.
remove_if_empty() {
  local base=$1 folder=$2 say=${3:-}
  reachable "$base" "$folder" || return 0
  if [ -L "$folder" ]; then
    left "$folder" "a link"
  elif [ -d "$folder" ]; then
    if rmdir -- "$folder" 2>/dev/null; then
      removed "$folder"
    elif [ -n "$say" ]; then
      left "$folder" "not empty"
    fi
  fi
  return 0
}

# A folder made for what was removed: only when that emptied it; what is left is named.
remove_emptied() {
  remove_if_empty "$1" "$2" say
}

# The runtime folder the programs use for the bus: $XDG_RUNTIME_DIR only when it is a real folder
# of the user's alone (mode 0700), else ~/.tolvane-runtime (removed whole below).
private_runtime_folder() {
  local runtime=${XDG_RUNTIME_DIR:-}
  case "$runtime" in /*) ;; *) return 1 ;; esac
  [ -d "$runtime" ] && ! [ -L "$runtime" ] && [ -O "$runtime" ] || return 1
  local mode
  mode=$(stat -c %a -- "$runtime") && [ "${mode: -3}" = 700 ]
}

# Every certificate under the root's nickname: certutil deletes one per run, and renewals leave
# several under the one nickname.
remove_root_from() {
  local database=$1 count=0 file limit size
  # certutil would wait on such a file for ever, or read a giant one for long (the service's bounds).
  for file in pkcs11.txt cert9.db key4.db cert9.db-journal key4.db-journal cert9.db-wal key4.db-wal \
              cert9.db-shm key4.db-shm; do
    limit=268435456
    [ "$file" = pkcs11.txt ] && limit=1048576
    if [ -p "$database/$file" ] || [ -S "$database/$file" ] || [ -b "$database/$file" ] || [ -c "$database/$file" ]; then
      left "$database" "its $file is a FIFO, a socket or a device"
      return 0
    fi
    size=$(stat -L -c %s -- "$database/$file" 2>/dev/null) || continue
    if [ "$size" -gt "$limit" ]; then
      left "$database" "its $file is larger than $limit bytes"
      return 0
    fi
  done
  [ -f "$database/cert9.db" ] || return 0
  if ! command -v certutil >/dev/null; then
    failed "\"$ROOT_NICKNAME\" from $database (certutil is missing: apt-get install libnss3-tools)"
    return 0
  fi
  # certutil works on a copy of the two files in a folder without the store's module list: a
  # token module the user listed there (which may crash or hang) is never loaded.
  local copy
  copy=$(mktemp -d) || { failed "\"$ROOT_NICKNAME\" from $database (no temporary folder)"; return 0; }
  if ! cp -- "$database/cert9.db" "$copy/cert9.db" || ! { [ ! -e "$database/key4.db" ] || cp -- "$database/key4.db" "$copy/key4.db"; }; then
    rm -rf -- "$copy"
    failed "\"$ROOT_NICKNAME\" from $database (its files cannot be read)"
    return 0
  fi
  while certutil -L -d "sql:$copy" -n "$ROOT_NICKNAME" >/dev/null 2>&1 && [ $count -lt 100 ]; do
    certutil -D -d "sql:$copy" -n "$ROOT_NICKNAME" >/dev/null 2>&1 || break
    count=$((count + 1))
  done
  if certutil -L -d "sql:$copy" -n "$ROOT_NICKNAME" >/dev/null 2>&1; then
    failed "\"$ROOT_NICKNAME\" from $database"
  elif [ $count -gt 0 ]; then
    # Written back into the store's own files, which keep their owner and mode.
    if cp -- "$copy/cert9.db" "$database/cert9.db"; then
      removed "$count certificate(s) \"$ROOT_NICKNAME\" from $database"
    else
      failed "\"$ROOT_NICKNAME\" from $database (it cannot be written)"
    fi
  fi
  rm -rf -- "$copy"
}

# The manager first: it would start the service again. The user's removal ends them whichever
# install they run from: a manager left running would lose its bus socket below, and the next
# start would make a second one.
for program in tolvane-management tolvane-service-macosx; do
  if [ $user_only = 1 ]; then
    while IFS= read -r running; do
      [ -n "$running" ] && end_program "$running" "" USR2
    done < <(programs_named "$program")
  else
    end_program "$prefix/bin/$program" "" USR2
  fi
done

# Chromium's store: ~/.pki/nssdb when it is there, else the one below the data folder; both, since
# either may have been the one at some start.
remove_root_from "$HOME/.pki/nssdb"
remove_root_from "$data/pki/nssdb"
# Firefox's profiles below the configuration folder (where newer releases make them), below the
# home, then in Flathub's and Snap's sandbox folders; each once, also where a link leads to it a
# second time.
declare -A profiles_done=()
for profile in "$config"/mozilla/firefox/*/ "$HOME"/.mozilla/firefox/*/ \
               "$HOME"/.var/app/org.mozilla.firefox/.mozilla/firefox/*/ \
               "$HOME"/.var/app/org.mozilla.firefox/config/mozilla/firefox/*/ \
               "$HOME"/snap/firefox/common/.mozilla/firefox/*/; do
  [ -d "$profile" ] || continue
  real=$(realpath -- "$profile")
  [ -z "${profiles_done[$real]:-}" ] || continue
  profiles_done[$real]=1
  remove_root_from "${profile%/}"
done

# The menu entry and the start at login that run-main.sh copied where the session reads them (a
# user's own copy with Hidden=true too): only those that name this prefix's manager; then their
# icon, once no entry is left that shows it.
names_prefix() {
  local manager=$prefix/bin/tolvane-management
  manager=${manager//\\/\\\\}
  grep -qxF -e "TryExec=$manager" -e "Exec=$manager" -e "Exec=\"$manager\"" -- "$1" 2>/dev/null
}
desktop_entries=("$data/applications/app.tolvane.Tolvane.desktop" "$config/autostart/app.tolvane.Tolvane.desktop")
# An install in the home beside the package: the manager the user's own entries name.
home_install=
if [ $user_only = 1 ]; then
  for entry in "${desktop_entries[@]}" "$HOME/.local/tolvane/share/applications/app.tolvane.Tolvane.desktop"; do
    [ -f "$entry" ] || continue
    named=$(sed -n 's/^TryExec=//p' -- "$entry" 2>/dev/null | head -n 1)
    case "$named" in
      "$home"/*/bin/tolvane-management) [ -x "$named" ] && home_install=${named%/bin/tolvane-management} ;;
    esac
    [ -n "$home_install" ] && break
  done
fi
for entry in "${desktop_entries[@]}"; do
  is_there "$entry" || continue
  case "$entry" in "$data"/*) base=$data ;; *) base=$config ;; esac
  if [ $user_only = 1 ] && [ $forget_start_at_login = 0 ] && [ "$base" = "$config" ] && [ -f "$entry" ] &&
     turns_start_off "$entry"; then
    left "$entry" "it keeps Tolvane from starting at login (--forget-start-at-login removes it)"
  elif names_prefix "$entry"; then
    remove_file "$base" "$entry"
  else
    left "$entry" "it does not name $prefix/bin/tolvane-management"
  fi
done
entry_left=
for entry in "${desktop_entries[@]}"; do is_there "$entry" && entry_left=$entry; done
user_icon=$data/icons/hicolor/64x64/apps/app.tolvane.Tolvane.png
if [ -z "$entry_left" ]; then
  remove_file "$data" "$user_icon"
elif is_there "$user_icon"; then
  left "$user_icon" "$entry_left still shows it"
fi

# The prefix: the files the installation wrote and the AKIS module, by name, and the folders made
# for them when that empties them. bin/ and the prefix itself only when the prefix is a folder of
# Tolvane's own (its name says so), never the home folder or one above it. None of it with
# --user-only.
if [ $user_only = 0 ]; then
for file in "${installed[@]}" "$AKIS_MODULE"; do
  remove_file "$prefix" "$prefix/$file"
done
for folder in "${AKIS_FOLDERS[@]}"; do
  remove_emptied "$prefix" "$prefix/$folder"
done
prefix_name=$(basename "$prefix")
prefix_is_ours=0
case "${prefix_name,,}" in *tolvane*) prefix_is_ours=1 ;; esac
case "$home/" in "$prefix"/*) prefix_is_ours=0 ;; esac
[ "$prefix" = / ] && prefix_is_ours=0
if [ $prefix_is_ours = 1 ]; then
  remove_emptied "$prefix" "$prefix/bin"
  for folder in share/applications share/icons/hicolor/64x64/apps share/icons/hicolor/64x64 share/icons/hicolor \
                share/icons share etc/xdg/autostart etc/xdg etc; do
    remove_if_empty "$prefix" "$prefix/$folder"
  done
  # The prefix itself: its path is resolved above, so no link leads to it.
  if [ -d "$prefix" ]; then
    if rmdir -- "$prefix" 2>/dev/null; then removed "$prefix"; else left "$prefix" "not empty"; fi
  fi
else
  for folder in "$prefix/bin" "$prefix"; do
    if [ -e "$folder" ]; then
      left "$folder" "the prefix is not a folder of Tolvane's own (its name does not hold \"tolvane\", or it is the home folder or above it)"
    fi
  done
fi
fi

remove_folder "$data" "$data/tolvane-service-macosx/LocalTLS"
remove_if_empty "$data" "$data/tolvane-service-macosx"

# The settings stores (the local TLS material updater's too), with what their writers leave
# beside them when killed while writing: the write lock "<file>.write-lock" and the new file
# "<file>.new-" and six letters or digits.
for settings in "$config/com.velk.tolvane/TolvaneJSONPService.conf" "$config/Tolvane/tolvane-management.conf" \
                "$config/Tolvane/TolvaneApp.conf" "$config/Tolvane/TolvaneService.conf"; do
  remove_file "$config" "$settings"
  remove_file "$config" "$settings.write-lock"
  for written in "$settings".new-??????; do
    case "${written##*.new-}" in *[!A-Za-z0-9]*) continue ;; esac
    remove_file "$config" "$written"
  done
  # The store's lock and the chain its writers take to remove a stale one: "<file>.lock.rmlock"
  # and so on, while a name is there (a name too long for the folder ends the chain).
  lock=$settings.lock
  while is_there "$lock" || is_there "$lock.rmlock"; do
    remove_file "$config" "$lock"
    lock=$lock.rmlock
  done
done
remove_emptied "$config" "$config/com.velk.tolvane"
remove_emptied "$config" "$config/Tolvane"

# The session's environment file the README has a SoftHSM2 user write: only when it holds nothing
# but SOFTHSM2_CONF lines (and blank ones); otherwise it is the user's and named.
environment_file=$config/environment.d/tolvane.conf
if [ -L "$environment_file" ]; then
  left "$environment_file" "a link"
elif is_there "$environment_file"; then
  if [ -f "$environment_file" ] && ! grep -Evq '^(SOFTHSM2_CONF=.*|[[:space:]]*)$' -- "$environment_file"; then
    remove_file "$config" "$environment_file"
  else
    left "$environment_file" "it holds more than the SOFTHSM2_CONF lines the README has you write"
  fi
fi

# The bus socket and its lock where the programs put them: in $XDG_RUNTIME_DIR only a socket and a
# regular file of the user's; the runtime folder itself is the session's.
if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  bus=$XDG_RUNTIME_DIR/$BUS_NAME
  if private_runtime_folder; then
    if [ -S "$bus" ] && ! [ -L "$bus" ] && [ -O "$bus" ]; then
      remove_file "$XDG_RUNTIME_DIR" "$bus"
    elif [ -e "$bus" ] || [ -L "$bus" ]; then
      left "$bus" "not a socket of the user's"
    fi
    if [ -f "$bus.lock" ] && ! [ -L "$bus.lock" ] && [ -O "$bus.lock" ]; then
      remove_file "$XDG_RUNTIME_DIR" "$bus.lock"
    elif [ -e "$bus.lock" ] || [ -L "$bus.lock" ]; then
      left "$bus.lock" "not a regular file of the user's"
    fi
  else
    for path in "$bus" "$bus.lock"; do
      if [ -e "$path" ] || [ -L "$path" ]; then
        left "$path" "\$XDG_RUNTIME_DIR is not a private folder of the user's, so the programs never used it"
      fi
    done
  fi
fi
# The programs' own runtime folder, whole, when it is a real folder of the user's.
own_runtime=$HOME/.tolvane-runtime
if [ -d "$own_runtime" ] && ! [ -L "$own_runtime" ] && [ -O "$own_runtime" ]; then
  remove_folder "$HOME" "$own_runtime"
elif [ -e "$own_runtime" ] || [ -L "$own_runtime" ]; then
  left "$own_runtime" "not a folder of the user's"
fi

# The logs' own folder; ~/Library/Logs and ~/Library above it are the user's and stay.
if [ $remove_logs = 1 ]; then
  remove_folder "$HOME" "$HOME/Library/Logs/Tolvane"
fi

if [ -n "$home_install" ]; then
  left "$home_install" "an install in the home, not removed by this: TOLVANE_PREFIX=$home_install bash scripts/uninstall.sh, from the checkout it was built from, removes it"
fi

removed_what="Tolvane is removed"
[ $user_only = 0 ] || removed_what="Tolvane's files of $(id -un) are removed (the installed programs stay)"
if [ $failures -gt 0 ]; then
  echo "Tolvane is not removed in full: $failures item(s) above could not be removed." >&2
  exit 1
fi
if [ $remove_logs = 0 ] && [ -d "$HOME/Library/Logs/Tolvane" ]; then
  echo "$removed_what. Its logs stay in $HOME/Library/Logs/Tolvane/ (--logs removes them)."
else
  echo "$removed_what."
fi
