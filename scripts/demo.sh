#!/usr/bin/env bash
# Set-up, build, then the sample workload with the addons loaded.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DZENT_BUILD_BENCH=OFF
ZENT_ADDON_DIR="$PWD/build/addons" ZENT_BUILD_DIR="$PWD/build" node examples/demo.js
