#!/usr/bin/env bash
# Installs what is missing, builds every deliverable (release) and runs the main job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
build="${BUILD_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJORVALE_BUILD_TESTS=OFF -DJORVALE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
echo
echo "Built into $build. The receiving application is not part of the build yet; what can run now:"
find "$build" -maxdepth 4 -type f -perm -u+x -name 'jorvale-*' -printf '  %p\n' | sort
