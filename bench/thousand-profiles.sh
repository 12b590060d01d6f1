#!/usr/bin/env bash
# The service's start in a home with many Firefox profiles (1,000 by default), each a copy of one
# empty-password store: the first start (a new root) until it listens and until every store holds
# the root, a second start (root and stores unchanged) until it listens and how many stores it
# reads, a third after ten stores were touched, and a fourth without the stores' record. Run it apart (tests/tools/isolated-test), as
# it uses 127.0.0.1:16357. Not part of the test command.
#   bench/thousand-profiles.sh SERVICE_PROGRAM [PROFILES] [old]
# "old": a service that finishes its trust step before it listens (06aeb9c and before).
set -eu
service=$1
profiles=${2:-1000}
old=${3:-}
home=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$home"' EXIT
echo "home: $home"
firefox=$home/.mozilla/firefox
mkdir -p "$firefox/template"
certutil -N -d "sql:$firefox/template" --empty-password
for i in $(seq -w 1 "$profiles"); do
  mkdir "$firefox/p$i.default"
  cp "$firefox/template/cert9.db" "$firefox/template/key4.db" "$firefox/p$i.default/"
done
rm -rf "$firefox/template"
log=$home/Library/Logs/Tolvane/tolvane-service.log
now() { date +%s.%N; }
listens() { (exec 3<>/dev/tcp/127.0.0.1/16357) 2>/dev/null; }
start() {
  local what=$1 wait_for=$2 before started listened done pid
  [ -z "$old" ] || wait_for="TolvaneService Started Successfully"
  before=$( [ -f "$log" ] && wc -c <"$log" || echo 0)
  started=$(now)
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share "$service" >"$home/out" 2>&1 &
  pid=$!
  until listens; do sleep 0.005; done
  listened=$(now)
  until tail -c +"$((before + 1))" "$log" | grep -q "$wait_for"; do sleep 0.005; done
  done=$(now)
  local records reads writes
  records=$(tail -c +"$((before + 1))" "$log")
  reads=$(grep -c '\[NssTrustStore\]\[READ\]' <<<"$records" || true)
  writes=$(grep -c '\[NssTrustStore\]\[WRITE\] add' <<<"$records" || true)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  printf '%-44s listening after %6.2f s, stores done after %6.2f s, stores read %4d, roots added %4d\n' \
    "$what" "$(echo "$listened - $started" | bc)" "$(echo "$done - $started" | bc)" "$reads" "$writes"
}
start "first start, new root, $profiles profiles" "A root the stores were not given"
start "second start, root and stores unchanged" "The stores' check ended"
for i in $(seq 1 10); do touch "$(ls -d "$firefox"/p*.default | sed -n "${i}p")/cert9.db"; done
start "third start, ten stores touched" "The stores' check ended"
# What the stores' record saves: without it every store is read again.
sed -i '/^trustedStores=/d' "$home/.config/com.velk.tolvane/TolvaneJSONPService.conf"
start "fourth start, no stores' record" "The stores' check ended"
held=0
for store in "$firefox"/*/; do
  certutil -L -d "sql:$store" | grep -q "Tolvane Localhost Root CA" && held=$((held + 1))
done
echo "stores holding the root: $held of $profiles (+ the user's store)"
