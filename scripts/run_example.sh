#!/usr/bin/env bash
# Builds the module and runs the example engine: bash scripts/run_example.sh [engine-id]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build _kestrel_lib
exec env PYTHONPATH=python /usr/bin/python3 examples/engine.py "$@"
