#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
#   1. the fuzz targets (clang, libFuzzer), a fixed number of inputs each from a fixed seed;
#   2. the test suites under AddressSanitizer and UndefinedBehaviorSanitizer, and the threaded
#      suites under ThreadSanitizer;
#   3. the test suites of the normal build, whose ctest summary closes the run.
# The services the tests need are started first and stopped by process id at the end.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
# The cache keys hold paths relative to the checkout, so a fresh clone elsewhere still hits.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

bash scripts/install-deps.sh --tests || exit 1

# Configures the tree, then builds the given targets (a space-separated list).
build_only() {   # build_only DIR "TARGETS" [cmake args...]
  local dir=$1 targets=$2; shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets
}

build() {   # build DIR [cmake args...]
  local dir=$1; shift
  build_only "$dir" all "$@"
}

# The threaded suites and what they need, nothing more.
tsan_targets="core-runtime-tests core-runtime-helper tolvane-pkcs11-module-tests tolvane-pkcs11-slots-tests
  tolvane-pkcs11-token-tests tolvane-httpserver-unit-tests tolvane-httpserver-tls-tests logging-tests"
# The HTTP server's load suite stays out: its memory bound does not hold under the sanitizer.
tsan_suites='TaskTimeout|SharedSnapshot|Pkcs11Module|Pkcs11Slots|TokenThreads|LogRoll|httpserver\.(Http(Parser|CookieText|Session|Writer|ListenerSettings)|SessionStore|StaticFile|TlsServer)'

mkdir -p build
build build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TEST_SMARTCARD_CONFIG=ON -DTOLVANE_TEST_SEAMS=ON || exit 1
# The test hooks hold the clock still for the fuzz targets (fuzz/CMakeLists.txt), so that the
# replies' nonces take the same paths at every run.
build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVANE_FUZZ=ON -DTOLVANE_TEST_SEAMS=ON -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF \
  -DTOLVANE_BUILD_PROGRAMS=OFF || exit 1
build build/asan -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=address,undefined -DTOLVANE_BUILD_BENCH=OFF \
  -DTOLVANE_TEST_SMARTCARD_CONFIG=ON -DTOLVANE_TEST_SEAMS=ON || exit 1
build_only build/tsan "$tsan_targets" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE=thread \
  -DTOLVANE_BUILD_BENCH=OFF -DTOLVANE_BUILD_PROGRAMS=OFF || exit 1

export TOLVANE_TEST_LOG_DIR=$root/build/test-logs
export TOLVANE_RIG_DIR=$root/build/rig   # this run's pids and service logs
export TOLVANE_REQUIRE_TOOLS=1            # a test whose tool is missing fails, never skips
mkdir -p "$TOLVANE_TEST_LOG_DIR"
stop_rig() { bash "$root/tests/rig/display.sh" stop; bash "$root/tests/rig/services.sh" stop; }
trap stop_rig EXIT
bash tests/rig/services.sh start || exit 1
DISPLAY=$(bash tests/rig/display.sh start) || exit 1
export DISPLAY
# The desktop tests draw nothing with GL; Qt's GLX integration leaves an allocation behind in a
# library it unloads, which LeakSanitizer can neither name nor suppress.
export QT_XCB_GL_INTEGRATION=none
# Qt wants a private runtime folder; the desktop tests' sockets live there too.
export XDG_RUNTIME_DIR=$TOLVANE_RIG_DIR/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"

status=0
echo "== fuzz targets"
(cd build/fuzz && ctest -L fuzz --output-on-failure -j "$jobs") || status=1
# The digest of the inputs each target ran: the same at every run of one commit.
grep -h ' inputs, digest ' build/fuzz/Testing/Temporary/LastTest.log
echo "== sanitizer build (ASan + UBSan)"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" -LE nosanitize) || status=1
echo "== thread sanitizer (threaded suites)"
(cd build/tsan && ctest --output-on-failure -j "$jobs" -LE pcsc -R "$tsan_suites") || status=1
echo "== tests"
(cd build/main && ctest --output-on-failure -j "$jobs") || status=1
exit $status
