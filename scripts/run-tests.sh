#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
#   1. side by side, the fuzz targets (clang, libFuzzer), a fixed number of inputs each from a
#      fixed seed, and the threaded suites under ThreadSanitizer;
#   2. beside them, at a lower priority, two stages side by side: the in-process suites under
#      AddressSanitizer and UndefinedBehaviorSanitizer, and every suite of the normal build, whose
#      ctest summary closes the run.
# The suites that listen on a port, start programs, show windows or use the card rig run each test
# apart (tests/tools/isolated-test), each card test with a card rig of its own; the card suites are
# in the normal stage alone.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
jobs=$(nproc)
# The cache keys hold paths relative to the checkout, so a fresh clone elsewhere still hits.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

bash scripts/install-deps.sh --tests || exit 1

run_start=$(date +%s)
# Seconds since the given start, as "M min S s".
took() { local s=$(($(date +%s) - $1)); echo "$((s / 60)) min $((s % 60)) s"; }

# Configures the tree, then builds the given targets (a space-separated list) with the given number
# of jobs, its output in build/NAME.build.log. The four trees build at the same time: one tree alone
# leaves cores idle while it waits on its generators and links. No load limit: ninja's reads the
# load average of the last minute, which lags, so the trees held back while it fell and left about a
# quarter of the cores idle all through a cold build.
build() {   # build DIR JOBS "TARGETS" [cmake args...]
  local dir=$1 tree_jobs=$2 targets=$3 start; shift 3
  start=$(date +%s)
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  # A miss compiles without a preprocessor run first: the compiler's dependency file names the
  # headers the cache key needs.
  # shellcheck disable=SC2086
  CCACHE_DEPEND=1 cmake --build "$dir" -j "$tree_jobs" -- $targets >"$dir.build.log" 2>&1 \
    || { grep -v '^\[[0-9]*/[0-9]*\] ' "$dir.build.log"; echo "== $dir failed to build"; return 1; }
  echo "== built $dir in $(took "$start")"
}

# The threaded suites and what they need, nothing more; the test hooks let the service's per-command
# hand-off tests run here.
tsan_targets="core-runtime-tests core-runtime-helper tolvane-pkcs11-module-tests tolvane-pkcs11-slots-tests
  tolvane-pkcs11-token-tests tolvane-httpserver-unit-tests tolvane-httpserver-tls-tests logging-tests
  tolvane-service-dispatch-tests tolvane-service-supervisor-tests thread-checks-tests"
# The HTTP server's load suite stays out: its memory bound does not hold under the sanitizer.
tsan_suites='ThreadChecks|TaskTimeout|SharedSnapshot|Pkcs11Module|Pkcs11Slots|TokenThreads|LogRoll|ServiceDispatch|ServiceSupervisor|httpserver\.(BothPlaces/)?(Http(Parser|Multipart|CookieText|Session|Writer|ListenerSettings)|SessionStore|StaticFile|TlsServer)'

export TOLVANE_TEST_LOG_DIR=$root/build/test-logs
export TOLVANE_REQUIRE_TOOLS=1            # a test whose tool is missing fails, never skips
# The desktop tests draw nothing with GL; Qt's GLX integration leaves an allocation behind in a
# library it unloads, which LeakSanitizer can neither name nor suppress.
export QT_XCB_GL_INTEGRATION=none
# Every test that shows a window has a display of its own; no other may find one.
unset DISPLAY WAYLAND_DISPLAY
# Qt wants a private runtime folder; a short path, whatever the checkout's, for local sockets.
runtime=$(mktemp -d /tmp/tolvane-run.XXXXXX) && chmod 0700 "$runtime" || exit 1
export XDG_RUNTIME_DIR=$runtime
trap 'rm -rf "$runtime"' EXIT
mkdir -p build "$TOLVANE_TEST_LOG_DIR"

# A stage runs a ctest command in its tree, its output in build/NAME-stage.log, and records how
# long it took with the processor time its programs took (user, system): what a machine of fewer
# cores pays.
run_stage() (   # run_stage NAME DIR COMMAND...
  name=$1 dir=$2; shift 2
  start=$(date +%s)
  (cd "$dir" && "$@") >"build/$name-stage.log" 2>&1
  result=$?
  times >"build/$name-stage.cpu"
  echo "$(took "$start") (processor time $(tail -1 "build/$name-stage.cpu"))" >"build/$name-stage.time"
  exit $result
)

# Line tables are all a test run reads (the sanitizers' reports, backtraces); full debug information
# doubled the compile time of the Qt and test sources. Debug information never changes the code.
optimised=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
# The normal and sanitizer trees hold about four fifths of the compiling and get a job per core
# each, the fuzz and TSan trees half that, so that those two still end first.
half_jobs=$(((jobs + 1) / 2))
build build/main "$jobs" all "${optimised[@]}" -DTOLVANE_TEST_SMARTCARD_CONFIG=ON -DTOLVANE_TEST_SEAMS=ON &
builds=$!
# The test hooks hold the clock still for the fuzz targets (fuzz/CMakeLists.txt), so that the
# replies' nonces take the same paths at every run.
build build/fuzz "$half_jobs" all "${optimised[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVANE_FUZZ=ON -DTOLVANE_TEST_SEAMS=ON -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF \
  -DTOLVANE_BUILD_PROGRAMS=OFF &
builds="$builds $!"
# The sanitizer tree holds only the suites where memory faults live (tests/CMakeLists.txt), its
# assertions on, at -O1 as the sanitizers advise (at -O0 its suites took about 1.5 times the
# processor time).
build build/asan "$jobs" all -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" "-DCMAKE_C_FLAGS_DEBUG=-g1 -O1" \
  -DTOLVANE_SANITIZE=address,undefined -DTOLVANE_BUILD_BENCH=OFF \
  -DTOLVANE_TEST_SMARTCARD_CONFIG=ON -DTOLVANE_TEST_SEAMS=ON &
builds="$builds $!"
build build/tsan "$half_jobs" "$tsan_targets" "${optimised[@]}" -DTOLVANE_SANITIZE=thread \
  -DTOLVANE_BUILD_BENCH=OFF -DTOLVANE_BUILD_PROGRAMS=OFF -DTOLVANE_TEST_SEAMS=ON &
builds="$builds $!"
built=1
for pid in $builds; do wait "$pid" || built=0; done
[ "$built" = 1 ] || exit 1
echo "== builds took $(took "$run_start")"

# Two stages run ctest in each of these trees at once, and ctest writes a test program's list of
# tests when it finds the program newer than the list: written here, once, the lists are only read.
sanitizer_options=(ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1)
for tree in asan main; do
  (cd "build/$tree" && env "${sanitizer_options[@]}" ctest -N >"../$tree.discovery.log" 2>&1) \
    || { cat "build/$tree.discovery.log"; echo "== the tests of build/$tree could not be listed"; exit 1; }
done

# The fuzz targets and the threaded suites side by side, ahead of the busier stages: the HTTP
# server's suites time timers of a second or so, and a budget target compares timings. Each has
# room for a loaded machine, and a loaded build machine stretched them many times over. Beside
# them, the HTTP server's load test of each tree (200 clients at once), which must not share the
# cores with a full stage at its own priority and would otherwise end its stage alone, waiting on
# its trickling clients.
load_test='^httpserver\.HttpServerLoad\.'
# A test with no time limit of its own gets one: one that never ends (a deadlock, say) fails the
# run with its output instead of holding it until CI gives up.
ctest=(ctest --output-on-failure --timeout 1200)
status=0
run_stage fuzz build/fuzz "${ctest[@]}" -L fuzz -j "$jobs" &
fuzz=$!
run_stage tsan build/tsan "${ctest[@]}" -j "$jobs" -LE pcsc -R "$tsan_suites" &
tsan=$!
run_stage load build sh -c "(cd asan && env ${sanitizer_options[*]} ${ctest[*]} -R '$load_test') &&
  (cd main && ${ctest[*]} -R '$load_test')" &
load=$!

# The other two side by side, started at once at a lower priority: they take the cores the first
# three leave idle (about three of eight, for two minutes) and never the ones those use. Most of
# their tests wait (on a daemon, a window, a timer) more than they compute, so the two stages
# together run twice as many tests at once as there are cores, each never fewer than four: on two
# cores one test at a time would leave them idle most of the run. The normal stage has about 1.5
# times the sanitizer stage's processor time and a few more of the places, so that the two end
# together and no core waits on one stage's tail.
atleast4() { echo $(($1 > 4 ? $1 : 4)); }
run_stage asan build/asan nice -n 10 env "${sanitizer_options[@]}" \
  "${ctest[@]}" -j "$(atleast4 $((jobs * 7 / 8)))" -LE nosanitize -E "$load_test" &
asan=$!
run_stage main build/main nice -n 10 "${ctest[@]}" -j "$(atleast4 $((jobs * 9 / 8)))" -E "$load_test" &
main=$!
for pid in $fuzz $tsan $load $asan $main; do wait "$pid" || status=1; done
times >build/run.cpu
echo "== fuzz targets"
cat build/fuzz-stage.log
# The digest of the inputs each target ran: the same at every run of one commit.
grep -h ' inputs, digest ' build/fuzz/Testing/Temporary/LastTest.log
# What each target took at most against its bounds: an input's processor time, the peak memory.
grep -h ': slowest input \|: peak resident memory ' build/fuzz/Testing/Temporary/LastTest.log
echo "== thread sanitizer stage (threaded suites)"
cat build/tsan-stage.log
echo "== the HTTP server's load test (sanitizer tree, then normal tree)"
cat build/load-stage.log
echo "== sanitizer stage (ASan + UBSan)"
cat build/asan-stage.log
echo "== stages: side by side fuzz $(cat build/fuzz-stage.time), TSan $(cat build/tsan-stage.time) and the load" \
  "tests $(cat build/load-stage.time); beside them, at a lower priority," \
  "ASan + UBSan $(cat build/asan-stage.time) and normal $(cat build/main-stage.time); the whole" \
  "run $(took "$run_start") (processor time $(tail -1 build/run.cpu))"
# The normal stage's ctest summary closes the run.
echo "== tests (normal build)"
cat build/main-stage.log
exit $status
