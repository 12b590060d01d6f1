#!/usr/bin/env bash
# Explores with the fuzz targets of build/fuzz (built by scripts/run-tests.sh) beyond what the
# tests run: fresh seeds at every run, SECONDS of fuzzing per target (default 60) one target after
# the other, from the checked-in corpus and a corpus of its own kept under build/fuzz/explore/
# from one exploring run to the next. Nothing here is part of the tests.
#   bash scripts/fuzz-explore.sh [SECONDS] [TARGET...]     (TARGET as xpath-budget; default: all)
# An input that fails is left as build/fuzz/explore/found/<target>/crash-<sha1> (or timeout-,
# oom-, or slow-<digest> for one past 10 s of processor time); run it alone with
# build/fuzz/fuzz/fuzz-<target> FILE. Once mended, it goes into fuzz/corpus/<target>/ under a
# name that says what it holds, with a test row in the suite of the code it reached, so that the
# tests' fuzz run tries it from then on.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
bin=$root/build/fuzz/fuzz
[ -d "$bin" ] || { echo "no fuzz build under $bin: run scripts/run-tests.sh first" >&2; exit 2; }
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$bin"/fuzz-*; do
    [ -x "$program" ] && targets+=("${program##*/fuzz-}")
  done
fi
status=0
for target in "${targets[@]}"; do
  work=$root/build/fuzz/explore/$target
  found=$root/build/fuzz/explore/found/$target
  mkdir -p "$work" "$found"
  echo "== $target: $seconds s"
  # -seed=0: libFuzzer draws a fresh seed (and prints it).
  # Run from its found/ folder: the processor time bound saves a slow input in the working folder.
  (cd "$found" && "$bin/fuzz-$target" -seed=0 -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$found/" -print_final_stats=1 "$work" "$root/fuzz/corpus/$target") || status=1
done
[ $status -eq 0 ] || echo "inputs that failed: build/fuzz/explore/found/" >&2
exit $status
