#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: the
# package lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev
  libssl-dev openssl libfmt-dev libgtest-dev
  python3 python3-dev python3-pytest python3-pytest-asyncio python3-websockets
  python3-setuptools python3-wheel python3-venv python3-pip python3-mypy
  curl ca-certificates chromium
  g++-mingw-w64-x86-64 wine64
  clang libclang-rt-14-dev
  nodejs
)

updated=
install() {
  echo "bootstrap: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  [ -n "$updated" ] || apt-get update -qq
  updated=1
  apt-get install -y -qq --no-install-recommends "$@"
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  install "${missing[@]}"
fi

# Debian's nodejs comes without npm; a nodejs that carries its own npm
# conflicts with Debian's package, so it is asked for only when none is there.
command -v npm >/dev/null || install npm
