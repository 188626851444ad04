#!/bin/sh
# Builds the driver harness against BUILD_DIR's kestrel_core and runs the
# side-by-side benchmark: run_bench.sh BUILD_DIR [--count N] [--rounds R]
set -e
build=${1:?usage: run_bench.sh BUILD_DIR [args]}
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
ninja -C "$build" kestrel_core >/dev/null
exe="$build/websocket-api-bench"
if [ ! -x "$exe" ] || [ -n "$(find "$root/src/drivers/websocket_api" "$here/driver_bench.cpp" -newer "$exe")" ]; then
  g++ -std=c++20 -O2 -DNDEBUG -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_HAS_CO_AWAIT -I"$root/src" \
    "$(/usr/bin/python3 -c 'import sysconfig; print("-I" + sysconfig.get_paths()["include"])')" \
    "$here/driver_bench.cpp" "$root"/src/drivers/websocket_api/client.cpp "$root"/src/drivers/websocket_api/connect.cpp \
    "$root"/src/drivers/websocket_api/frames.cpp "$root"/src/drivers/websocket_api/url.cpp "$root"/src/drivers/driver.cpp \
    "$build/libkestrel_core.a" -lboost_json -lboost_url -lfmt -lssl -lcrypto -lpthread -o "$exe"
fi
PYTHONPATH="${KESTREL_PACKAGE_DIR:-$root/python}" /usr/bin/python3 "$here/bench_publish.py" --harness "$exe" "$@"
