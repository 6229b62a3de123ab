#!/usr/bin/env bash
# Checks that CI runs besides the test suite: about a minute of the soak over every link and
# mode, the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded parts
# under ThreadSanitizer, every fuzz target for a short while, the Debian package installed and
# purged, and the Windows build with its checks and its installer's under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${KAVLEN_JOBS:-$(nproc)}
FUZZ_SECONDS=${KAVLEN_FUZZ_SECONDS:-8}

# Each step says how long the checks have run, so that a slow one shows in CI's log.
step() { printf '\n== %s (at %d s)\n' "$*" "$SECONDS"; }

step "Layers"
tools/check-layers.sh

# Nine seconds of load and faults per link and mode, seven of them (about two minutes with each
# one's start, warm-up and end): any corrupted or hung transfer, or Kavlen's descriptors or
# threads growing, fails it. It uses the tests' build; without root it is skipped (77).
step "Soak, 9 s per link and mode"
soak=0
tools/soak/soak.sh "${KAVLEN_BUILD:-build}" 0.15 || soak=$?
[ "$soak" -eq 0 ] || [ "$soak" -eq 77 ] || exit "$soak"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVLEN_SANITIZE=ON \
  -DKAVLEN_BENCH=OFF >/dev/null
# The test programs and what they run: the programs themselves are the release build's.
ninja -C build-asan -j "$JOBS" \
  $(ninja -C build-asan -t targets all | grep -oE '^[a-z_]+_tests: phony' | cut -d: -f1)
# Each test binary runs whole, in one process: far quicker under the sanitizers than a process
# per test case.
for binary in build-asan/tests/*_tests; do
  echo "-- $(basename "$binary")"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "$binary" --gtest_brief=1
done

step "ThreadSanitizer (threaded parts)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVLEN_TSAN=ON \
  -DKAVLEN_BENCH=OFF >/dev/null
ninja -C build-tsan -j "$JOBS" base_tests process_tests app_tests ui_terminal_tests android_tests \
  blackberry_tests bluetooth_tests phone_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# The tests whose code runs on several threads at once.
build-tsan/tests/base_tests --gtest_filter='EventTest.*'
# The links' life cycle: a link's thread, its stop from another, the pump's slot.
build-tsan/tests/process_tests --gtest_filter='LinkTest.*:WriterSlotTest.*'
build-tsan/tests/app_tests \
  --gtest_filter='PumpTest.*:ProgramTest.*:*StartupFailureTest.*:LinkSupervisorTest.*:UsageStoreTest.*Thread*'
build-tsan/tests/ui_terminal_tests --gtest_filter='Terminal*'
build-tsan/tests/android_tests --gtest_filter="$(cat tests/android/tsan-filter.txt)"
# The channel client, its sink called from other threads, the Desktop Manager layer (~20 s).
build-tsan/tests/blackberry_tests
# Both Bluetooth links with their stacks' notifications on threads of their own.
build-tsan/tests/bluetooth_tests --gtest_filter='Widcomm*:Socket*:SerialPort*:BluetoothLink*'
# The phone program's relay on its thread, its figures read by the tests' (~30 s).
build-tsan/tests/phone_tests
unset TSAN_OPTIONS

step "Fuzz targets, ${FUZZ_SECONDS} s each"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKAVLEN_FUZZ=ON -DKAVLEN_BENCH=OFF >/dev/null
ninja -C build-fuzz -j "$JOBS" $(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
for target in build-fuzz/fuzz/*_fuzz; do
  corpus=$(mktemp -d)
  echo "-- $(basename "$target")"
  "$target" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done

step "Debian package (./run package), installed, used and purged"
./run package
tools/package-checks.sh "${KAVLEN_BUILD:-build}"

step "Windows build (./run windows) and its checks under Wine"
./run windows
tools/wine-checks.sh build-windows
tools/wine-setup-checks.sh build-windows
tools/wine-dialogs.sh build-windows
tools/wine-installer-checks.sh build-windows
echo "CI checks passed in $SECONDS s"
