#!/usr/bin/env bash
# Installs what is missing and builds every deliverable (release). There is no receiving application yet, so
# the build is the whole job today: the script ends by listing the programs that can run (the audio server
# and its control tool).
#   BUILD_DIR   build folder (default build/release)
#   JOBS        parallel build jobs (default: number of cores)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
build="${BUILD_DIR:-build/release}"
jobs="${JOBS:-$(nproc)}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJORVALE_BUILD_TESTS=OFF -DJORVALE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
echo
echo "Built into $build. The receiving application is not part of the build yet; what can run now:"
find "$build" -maxdepth 4 -type f -perm -u+x -name 'jorvale-*' -printf '  %p\n' | sort
