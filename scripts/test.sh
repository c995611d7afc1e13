#!/usr/bin/env bash
# Set-up, build, then every test: the CTest unit tests and the addons'
# node --test suites. With CI=true the unit tests are also built and run under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the threading tests under
# ThreadSanitizer.
set -euo pipefail
shopt -s globstar
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

bash scripts/build.sh build -DZENT_BUILD_BENCH=ON -DZENT_BUILD_ADDONS=ON
status=0
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1

if compgen -G "tests/js/*.test.js" >/dev/null; then
  ZENT_ADDON_DIR="$PWD/build/addons" node --expose-gc --test tests/js/ || status=1
fi

if [ "${CI:-}" = "true" ] || [ "${ZENT_SANITIZERS:-}" = "1" ]; then
  bash scripts/build.sh build-asan -DZENT_SANITIZE=ON -DZENT_BUILD_ADDONS=OFF -DZENT_BUILD_BENCH=OFF
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
  # ThreadSanitizer: only the test binaries that exercise threads (their own
  # "*_isolated_test" binaries), to keep CI lean.
  tsan_targets=$(cd tests && ls -1 ./**/*threads_isolated_test.cc 2>/dev/null | xargs -r -n1 basename | sed 's/\.cc$//' || true)
  if [ -n "$tsan_targets" ]; then
    cmake -S . -B build-tsan -DZENT_TSAN=ON -DZENT_BUILD_ADDONS=OFF -DZENT_BUILD_BENCH=OFF >/dev/null
    for t in $tsan_targets; do
      cmake --build build-tsan -j "$jobs" --target "$t" >build-tsan/build.log 2>&1 \
        || { tail -60 build-tsan/build.log; status=1; }
      (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ./tests/"$t") || status=1
    done
  fi
fi
exit $status
