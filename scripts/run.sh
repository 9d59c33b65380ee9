#!/usr/bin/env bash
# Sets up, builds the release configuration and starts Quillmar AI.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quillmar
exec "$ROOT/build/release/apps/desktop/native/quillmar" "$@"
