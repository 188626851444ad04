#!/bin/sh
# Builds the driver harness against BUILD_DIR's kestrel_core and runs the
# side-by-side benchmark: run_bench.sh BUILD_DIR [--count N] [--rounds R]
set -e
build=${1:?usage: run_bench.sh BUILD_DIR [args]}
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
ninja -C "$build" kestrel_core kestrel_deps _kestrel_lib >/dev/null
exe="$build/websocket-api-bench"
objs="$build/websocket-api-bench.o"
if [ ! -x "$exe" ] || [ -n "$(find "$root/src" "$here/driver_bench.cpp" -newer "$exe" -name '*.[ch]pp')" ]; then
  mkdir -p "$objs"
  pyinc=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  pids=""
  # The driver's sources without its registration method (the Python layer).
  for src in "$here/driver_bench.cpp" "$root"/src/drivers/driver.cpp "$root"/src/drivers/net/*.cpp \
    "$root"/src/drivers/websocket_api/*.cpp; do
    [ "$(basename "$src")" = registration.cpp ] && continue
    # fmt header-only and Boost.JSON/URL from kestrel_deps, as kestrel_core is built.
    g++ -std=c++20 -O2 -g -DNDEBUG -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_HAS_CO_AWAIT -DFMT_HEADER_ONLY -I"$root/src" -I"$pyinc" \
      -c "$src" -o "$objs/$(basename "$src" .cpp).o" &
    pids="$pids $!"
  done
  for p in $pids; do wait "$p"; done
  g++ "$objs"/*.o "$build/libkestrel_core.a" "$build/libkestrel_deps.a" -lssl -lcrypto -lpthread -o "$exe"
fi
PYTHONPATH="${KESTREL_PACKAGE_DIR:-$build/python}" /usr/bin/python3 "$here/bench_publish.py" --harness "$exe" "$@"
