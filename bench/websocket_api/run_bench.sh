#!/bin/sh
# Builds the driver harness (BUILD_DIR's websocket-api-bench) and runs the
# side-by-side benchmark: run_bench.sh BUILD_DIR [--count N] [--rounds R]
set -e
build=${1:?usage: run_bench.sh BUILD_DIR [args]}
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
ninja -C "$build" websocket-api-bench _kestrel_lib >/dev/null
exe="$build/websocket-api-bench"
PYTHONPATH="${KESTREL_PACKAGE_DIR:-$build/python}" /usr/bin/python3 "$here/bench_publish.py" --harness "$exe" "$@"
