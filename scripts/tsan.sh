#!/usr/bin/env bash
# Builds the C++ tests that drive the runtime and the driver cores from many
# threads with ThreadSanitizer (into build-tsan) and runs them; any report
# fails the run.
#   scripts/tsan.sh [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_TSAN=ON \
  -DCMAKE_PROJECT_INCLUDE="$PWD/cmake/sanitizers.cmake" -DKESTREL_MODULE_DIR="$PWD/$build/python/quillmar_app/_kestrel" \
  >/dev/null
targets=(runtime_test driver_cores_test)
ninja -C "$build" "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# The thread sanitizer's shadow memory needs the classic address-space layout.
run=()
if ! setarch "$(uname -m)" -R true 2>/dev/null; then run=(); else run=(setarch "$(uname -m)" -R); fi
"${run[@]}" "$build/tests/cpp/runtime/runtime_test" --gtest_filter="${1:-*}"
"${run[@]}" "$build/tests/cpp/driver_cores/driver_cores_test" --gtest_filter="${1:-*}"
