#!/usr/bin/env bash
# Runs the tests' fuzz stage twice on a fuzz build (build/fuzz, made by scripts/run-tests.sh) and
# compares the digests of the inputs each target ran, which are the same at every run of one
# commit. It prints the digests, to be compared with another checkout's.
#   bash scripts/fuzz-twice.sh [FUZZ_BUILD]     (ctest's jobs: CTEST_PARALLEL_LEVEL, default nproc)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$(realpath -m "${1:-$root/build/fuzz}")
[ -f "$tree/fuzz/CTestTestfile.cmake" ] || { echo "no fuzz build at $tree: run scripts/run-tests.sh first" >&2; exit 2; }
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# One run of the stage; its digests, one line per target, sorted by target.
run_stage() {
  (cd "$tree" && ctest -L fuzz --output-on-failure >&2) || return 1
  grep -h ' inputs, digest ' "$tree/Testing/Temporary/LastTest.log" | sort
}

first=$(run_stage) || { echo "the first run failed" >&2; exit 1; }
second=$(run_stage) || { echo "the second run failed" >&2; exit 1; }
echo "$first"
if [ "$first" != "$second" ]; then
  echo "the two runs differ (<: first, >: second):" >&2
  diff <(echo "$first") <(echo "$second") >&2
  exit 1
fi
echo "both runs: the same digests"
# What each target took at most in the second run against its bounds (these vary from run to run).
grep -h ': slowest input \|: peak resident memory ' "$tree/Testing/Temporary/LastTest.log" | sort
