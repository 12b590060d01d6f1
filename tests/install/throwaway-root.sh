# A throwaway root for the package test, sourced: the machine's /usr, /etc and /var seen through
# overlays whose written layers live on a tmpfs of a private mount namespace, a /run of its own, and
# a policy-rc.d that starts no service. What runs inside changes nothing on the machine: the layers
# go with the namespace's last process, however it ends.

# Runs the command as the first process of a private mount and pid namespace, in the background
# ($! is unshare's pid). The namespace dies with the calling shell even when that is killed
# outright: unshare dies with it (setpriv), and takes the namespace's first process, so every
# process inside, with it (--kill-child).
start_in_namespace() {
  setpriv --pdeathsig KILL \
    unshare --mount --propagation private --fork --pid --mount-proc --kill-child "$@" &
}

# Waits for the namespace started above, handing SIGINT, SIGTERM and SIGHUP on to its first process
# (unshare holds them back); returns that process's status. The caller's handlers of those signals
# are put back.
wait_for_namespace() {
  local namespace=$1 status signal handlers
  handlers=$(trap -p INT TERM HUP)
  for signal in INT TERM HUP; do
    # shellcheck disable=SC2064
    trap "kill -$signal \$(pgrep -P $namespace) 2>/dev/null" "$signal"
  done
  # A handled signal ends a wait early: waited for again until it has ended (bash keeps its status).
  wait "$namespace"
  while kill -0 "$namespace" 2>/dev/null; do wait "$namespace"; done
  wait "$namespace"
  status=$?
  trap - INT TERM HUP
  eval "$handlers"
  return $status
}

# make_throwaway_root LAYERS [FOLDER...]: called inside the namespace, with LAYERS an empty folder
# (it gets a tmpfs of its own). Each FOLDER stays the machine's (writable there) when it lies under
# one of the overlaid folders: the test's work folder in a clone under /usr/local or /var.
make_throwaway_root() {
  local layers=$1 kept=() folder i
  shift
  mount -t tmpfs -o mode=0700 tolvane-layers "$layers" || return 1
  for folder in "$@"; do
    case $folder in
      /usr/* | /etc/* | /var/*)
        # Held by a bind mount before the overlay hides it, then put back over the overlay.
        mkdir "$layers/kept${#kept[@]}"
        mount --bind "$folder" "$layers/kept${#kept[@]}" || return 1
        kept+=("$folder")
        ;;
    esac
  done
  for folder in usr etc var; do
    mkdir "$layers/$folder" "$layers/$folder.work"
    mount -t overlay tolvane-overlay \
      -o "lowerdir=/$folder,upperdir=$layers/$folder,workdir=$layers/$folder.work" "/$folder" || return 1
  done
  for i in "${!kept[@]}"; do
    mount --move "$layers/kept$i" "${kept[$i]}" || return 1
  done
  mount -t tmpfs -o mode=0755 tolvane-run /run || return 1
  printf '#!/bin/sh\n# A throwaway root: no service is started.\nexit 101\n' >/usr/sbin/policy-rc.d &&
    chmod 0755 /usr/sbin/policy-rc.d
}
