#!/usr/bin/env bash
# Installs what the build needs, only when it is missing. Idempotent and quiet
# on a machine that already has everything.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost-dev libboost-log-dev libboost-filesystem-dev libboost-thread-dev
  libboost-system-dev libboost-date-time-dev libboost-chrono-dev
  libboost-iostreams-dev libboost-regex-dev
  libprotobuf-dev protobuf-compiler libcpprest-dev libssl-dev libjsoncpp-dev
  libzip-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev openssl
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if ! command -v node >/dev/null; then
  echo "setup: Node.js 20 is required" >&2
  exit 1
fi
if [ ! -f node_modules/nan/nan.h ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
