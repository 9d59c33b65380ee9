#!/usr/bin/env bash
# Sets up, builds the release configuration and starts Quillmar AI.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quillmar
# Tesseract's OpenMP pool reads its size at load; the program would otherwise start again to
# set it.
export OMP_THREAD_LIMIT=1
exec "$ROOT/build/release/apps/desktop/native/quillmar" "$@"
