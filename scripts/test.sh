#!/usr/bin/env bash
# Sets up the package with the test and docs tools, then runs every test: the Python tests,
# the documentation pages' build and the C++ kernel tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
source scripts/build_jobs.sh
# cmake and ctest as installed by the set-up (in .venv when pip put them there).
export PATH="$PWD/.venv/bin:$PATH"

.venv/bin/python -m pytest -q tests

# The documentation pages, with warnings as errors: the tutorial runs, the pictures are drawn
# (the browser's only where headless Chromium is installed), every public name and subcommand
# has its entry. About half a minute on 2 cores.
.venv/bin/python -m sphinx -W --keep-going -E -b html docs build/docs

if compgen -G "tests/cpp/*.cpp" >/dev/null; then
    cmake -S . -B build/cpp -DTAV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/cpp
    ctest --test-dir build/cpp --output-on-failure --no-tests=error
fi

# The same suites once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh
