#!/usr/bin/env bash
# Sets up the package with the test tools, then runs every test: the Python tests and
# the C++ kernel tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
source scripts/build_jobs.sh
# cmake and ctest as installed by the set-up (in .venv when pip put them there).
export PATH="$PWD/.venv/bin:$PATH"

.venv/bin/python -m pytest -q tests

if compgen -G "tests/cpp/*.cpp" >/dev/null; then
    cmake -S . -B build/cpp -DTAV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/cpp
    ctest --test-dir build/cpp --output-on-failure --no-tests=error
fi

# The same suites once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh
