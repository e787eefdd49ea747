#!/usr/bin/env bash
# Installs the system packages and the Python venv the build and tests need.
# Idempotent: does nothing slow when everything is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libzstd-dev zlib1g-dev libdeflate-dev libaec-dev libgdal-dev libhdf5-dev libtbb-dev libre2-dev
  libfmt-dev libsimdjson-dev libgtest-dev
  nlohmann-json3-dev  # the JSON benchmark's baseline only
  clang-19 libclang-rt-19-dev clang-format-19
  python3 python3-venv python3-dev
  linux-perf  # the build benchmark's CPU time by kind of work
)
APT_PACKAGES+=("$@")  # what the caller needs besides

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

VENV=.venv
if [[ ! -x $VENV/bin/python ]]; then
  python3 -m venv "$VENV"
fi
stamp=$VENV/.requirements-stamp
if [[ ! -f $stamp || requirements-dev.txt -nt $stamp ]]; then
  echo "setup: installing the Python packages of requirements-dev.txt into $VENV"
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi
