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
# The CLI: one process, requests streamed one per line.
for f in small large; do
  /usr/bin/python3 - "$build/cedar-eval-json" "$out/$f.json" <<'PY'
import subprocess, sys, time
exe, path = sys.argv[1], sys.argv[2]
line = open(path).read().strip() + "\n"
n = 2000 if "small" in path else 40
t0 = time.perf_counter()
subprocess.run([exe, "--lines"], input=line * n, capture_output=True, text=True, check=True)
print("cedar-eval-json --lines, %s: %.1f us/request" % (path.split("/")[-1], (time.perf_counter() - t0) * 1e6 / n))
PY
done
