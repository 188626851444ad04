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
# The package holding the module: the build's KESTREL_MODULE_DIR is its
# quillmar_app/_kestrel folder (python/ of the source tree by default).
module_dir=$(sed -n 's/^KESTREL_MODULE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
package_dir=$(cd "${module_dir:-$root/python/quillmar_app/_kestrel}/../.." && pwd)
PYTHONPATH="${KESTREL_PACKAGE_DIR:-$package_dir}" /usr/bin/python3 "$here/bench_publish.py" --harness "$exe" "$@"
