#!/usr/bin/env bash
# Builds everything (the module, the C++ tests, the Windows program) and runs
# every test; then the end-to-end suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, the runtime and driver core tests under
# ThreadSanitizer, and every fuzzer at once for a while (FUZZ_SECONDS, 120).
# A test that needs a real peer (headless Chromium, the reference Cedar, curl,
# Wine, the IPv6 loopback where the machine has it) fails here if it would skip.
set -euo pipefail
cd "$(dirname "$0")/.."

conformance=${CEDAR_CONFORMANCE_DIR:-$(cd .. && pwd)/shared/cedar/conformance}
if [ ! -f "$conformance/corpus-tests.tar.gz" ]; then
  echo "test.sh: no Cedar conformance suite at $conformance (corpus-tests.tar.gz); set CEDAR_CONFORMANCE_DIR to its folder" >&2
  exit 1
fi

bash scripts/bootstrap.sh
jobs=$(nproc)
export KESTREL_REQUIRE_PEERS=1
# The reference Cedar for the differential tests, as the lock file pins it.
[ -d tests/cedar_oracle/node_modules ] || (cd tests/cedar_oracle && npm ci --no-audit --no-fund)

cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_WINDOWS_PROGRAM=ON \
  -DCEDAR_CONFORMANCE_DIR="$conformance" >/dev/null
ninja -C build
ctest --test-dir build --output-on-failure -j "$jobs"

# The sanitized module lands in a package tree of its own under build-asan.
cmake -G Ninja -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON -DKESTREL_TESTS=OFF \
  -DKESTREL_MODULE_DIR="$PWD/build-asan/python/quillmar_app/_kestrel" >/dev/null
ninja -C build-asan _kestrel_lib
asan_rt=$(g++ -print-file-name=libasan.so)
ubsan_rt=$(g++ -print-file-name=libubsan.so)
env LD_PRELOAD="$asan_rt:$ubsan_rt" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  KESTREL_PACKAGE_DIR="$PWD/build-asan/python" KESTREL_SANITIZED=1 \
  /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests/python

bash scripts/tsan.sh
FUZZ_JOBS=${FUZZ_JOBS:-$jobs} bash fuzz/run.sh "${FUZZ_SECONDS:-120}"
