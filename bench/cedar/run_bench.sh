#!/bin/sh
# Runs the Cedar benchmarks: run_bench.sh BUILD_DIR [ROUNDS]
# cedar_authorize against the reference engine's isAuthorized (cedar-wasm
# under Node, from `npm ci` in tests/cedar_oracle) on the same inputs, taking
# turns over ROUNDS rounds, and the engine alone.
set -e
build=${1:?usage: run_bench.sh BUILD_DIR [ROUNDS]}
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null || [ ! -d "$here/../../tests/cedar_oracle/node_modules/@cedar-policy/cedar-wasm" ]; then
  echo "cedar-wasm not installed: run npm ci in tests/cedar_oracle" >&2
  exit 2
fi
exec /usr/bin/python3 "$here/python_bench.py" "$build" ${2:+"$2"}
