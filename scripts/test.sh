#!/usr/bin/env bash
# Set-up, build, then every test: the CTest unit tests and the addons'
# node --test suites.
#
# On a developer's machine the unit tests are built and run in the plain build
# (build/). With CI=true (or ZENT_SANITIZERS=1) they are built once, under
# AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/), and run there;
# the plain build then holds only the addons, the benchmarks and the demo, for
# the node --test suites. The threading tests ("*threads_isolated_test.cc")
# are also built and run under ThreadSanitizer (build-tsan/).
#
# ccache is shared between clones of the tree (see CMakeLists.txt), so a fresh
# checkout rebuilds only what changed.
set -euo pipefail
shopt -s globstar
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
sanitizers=0
if [ "${CI:-}" = "true" ] || [ "${ZENT_SANITIZERS:-}" = "1" ]; then
  sanitizers=1
fi
status=0

step() { echo "== $* ($(date -u +%H:%M:%S))"; }

# The plain build's debug information: full on a developer's machine (CMake's
# default for RelWithDebInfo), line tables only in CI, where nothing steps
# through these objects (a tenth less compile time, stack traces keep their
# lines).
if [ $sanitizers = 1 ]; then
  plain_flags="-O2 -g1 -DNDEBUG"
else
  plain_flags="-O2 -g -DNDEBUG"
fi
plain_options=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=$plain_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$plain_flags"
  -DZENT_BUILD_BENCH=ON -DZENT_BUILD_ADDONS=ON)

if [ $sanitizers = 1 ]; then
  step "plain build: addons, benchmarks"
  bash scripts/build.sh build "${plain_options[@]}" -DZENT_BUILD_TESTS=OFF
else
  step "plain build"
  bash scripts/build.sh build "${plain_options[@]}" -DZENT_BUILD_TESTS=ON
  step "unit tests"
  (cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
fi

if compgen -G "tests/js/*.test.js" >/dev/null; then
  step "node --test suites"
  ZENT_ADDON_DIR="$PWD/build/addons" node --expose-gc --test tests/js/ || status=1
fi

if [ $sanitizers = 1 ]; then
  # The addons (both, with the test-only probes) for the node suites; not the
  # demo's programs, which run only from the plain build.
  step "ASan+UBSan build: unit tests and addons"
  bash scripts/build.sh build-asan -DZENT_SANITIZE=ON -DZENT_BUILD_ADDONS=ON -DZENT_BUILD_BENCH=OFF \
    -DZENT_BUILD_PROFILER=ON -DZENT_BUILD_EXAMPLES=OFF
  step "unit tests under ASan+UBSan"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
  # Every node suite again, against the sanitized addons, with the sanitizer
  # runtimes preloaded into node (leak checking off: node itself keeps memory
  # until exit); a new suite is included as it is added. Only the suites
  # named here are left out, each with its reason.
  not_sanitized=(
    tests/js/controller_stand_in.test.js # drives the JavaScript stand-in alone: loads no addon
    # The sample under load waits a bounded time for every kind of data; under
    # the sanitizers, beside the other suites, the native road's analytics
    # upload once missed that wait. The binding suites make the same addon
    # calls.
    tests/js/demo.test.js
    # Packs the tree and builds the package's addons with the system's
    # toolchain from the tarball: it loads none of the sanitized addons.
    tests/js/package.test.js
    # Compares the declared names with the addons' and compiles a typed
    # use: it calls no addon method.
    tests/js/declarations.test.js
  )
  sanitized_suites=()
  for suite in tests/js/**/*.test.js; do
    [[ " ${not_sanitized[*]} " == *" $suite "* ]] || sanitized_suites+=("$suite")
  done
  step "node suites under ASan+UBSan: ${#sanitized_suites[@]} suites"
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ZENT_ADDON_DIR="$PWD/build-asan/addons" node --expose-gc --test "${sanitized_suites[@]}" || status=1
  # ThreadSanitizer: only the test binaries that exercise threads (their own
  # "*threads_isolated_test" binaries), built in one go.
  tsan_targets=$(cd tests && ls -1 ./**/*threads_isolated_test.cc 2>/dev/null | xargs -r -n1 basename | sed 's/\.cc$//' || true)
  if [ -n "$tsan_targets" ]; then
    step "TSan build: $(echo $tsan_targets | wc -w) threading tests"
    mkdir -p build-tsan
    generator=()
    if [ ! -f build-tsan/CMakeCache.txt ] && command -v ninja >/dev/null; then
      generator=(-G Ninja)
    fi
    cmake -S . -B build-tsan "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENT_TSAN=ON -DZENT_BUILD_ADDONS=OFF \
      -DZENT_BUILD_BENCH=OFF >build-tsan/configure.log 2>&1 || { cat build-tsan/configure.log; exit 1; }
    # shellcheck disable=SC2086
    if cmake --build build-tsan -j "$jobs" --target $tsan_targets >build-tsan/build.log 2>&1; then
      step "threading tests under TSan"
      for t in $tsan_targets; do
        (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ./tests/"$t") || status=1
      done
    else
      grep -E -B2 -A12 'error|Error' build-tsan/build.log | head -150
      status=1
    fi
  fi
fi
step "done: status $status"
exit $status
