#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test:
# the unit tests, the signal chain's tests again built with Clang, the
# threading tests again under ThreadSanitizer, the CLAP tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the editor page's tests
# (node and headless Chromium).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
failed=()

bash "$here/scripts/setup.sh" || { echo "set-up failed"; exit 1; }

if bash "$here/scripts/build.sh" "$here/build"; then
  ( cd "$here/build" && ctest --output-on-failure -j "$jobs" ) || failed+=("unit tests")
else
  failed+=("build")
fi

# The signal chain and its tests with Clang as well, warnings as errors.
clangdir="$here/build-clang"
if command -v clang++ >/dev/null 2>&1 &&
   CC=clang CXX=clang++ cmake -S "$here" -B "$clangdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS=-Werror >/dev/null &&
   cmake --build "$clangdir" --parallel "$jobs" --target dsp_tests pentamor-bench; then
  "$clangdir/tests/dsp/dsp_tests" --gtest_brief=1 || failed+=("Clang signal-chain tests")
else
  failed+=("Clang build")
fi

tsan="$here/build-tsan"
if cmake -S "$here" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPENTAMOR_SANITIZER=thread -DPENTAMOR_BUILD_BENCH=OFF >/dev/null &&
   cmake --build "$tsan" --parallel "$jobs" --target threading_tests; then
  ( cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ctest --output-on-failure -j "$jobs" -L threading --no-tests=ignore ) || failed+=("ThreadSanitizer tests")
else
  failed+=("ThreadSanitizer build")
fi

# The CLAP tests (the module and its test host) again with AddressSanitizer
# and UndefinedBehaviorSanitizer; the install check is left to the first build.
asan="$here/build-asan"
if cmake -S "$here" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPENTAMOR_SANITIZER=address,undefined -DPENTAMOR_BUILD_BENCH=OFF >/dev/null &&
   cmake --build "$asan" --parallel "$jobs" --target clap_tests; then
  ( cd "$asan" && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
      ctest --output-on-failure -j "$jobs" -L clap -LE gui -E "^clap_module_installs" --no-tests=ignore ) || failed+=("AddressSanitizer tests")
  # The GUI ones without leak checks: GTK, WebKitGTK and the libraries under
  # them keep allocations for the life of the process, which LeakSanitizer
  # reports, and its tracer crashes on the thread-local storage of a module
  # loaded with dlopen there.
  ( cd "$asan" && ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
      ctest --output-on-failure -j "$jobs" -L clap -L gui --no-tests=ignore ) || failed+=("AddressSanitizer GUI tests")
else
  failed+=("AddressSanitizer build")
fi

if [ -f "$here/package.json" ]; then
  ( cd "$here" && npm test --silent ) || failed+=("editor page tests")
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed."
