#!/bin/sh
# Runs the Cedar benchmarks: run_bench.sh BUILD_DIR
# Needs `npm install` in tests/cedar_oracle for the reference engine.
set -e
build=${1:?usage: run_bench.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
out="$build/cedar-bench-data"
mkdir -p "$out"
"$build/cedar-bench" "$out"
if command -v node >/dev/null && [ -d "$here/../../tests/cedar_oracle/node_modules/@cedar-policy/cedar-wasm" ]; then
  for f in small large; do
    NODE_PATH="$here/../../tests/cedar_oracle/node_modules" node "$here/wasm_bench.js" "$out/$f.wasm.json"
  done
else
  echo "cedar-wasm not installed: skipping the reference engine"
fi
