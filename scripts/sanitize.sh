#!/usr/bin/env bash
# Builds the C++ tests and the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs both test suites with them; fails on any report.
# Needs the set-up (scripts/setup.sh) first. Builds go to build/sanitize/.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
py=.venv/bin/python
source scripts/build_jobs.sh

# Any undefined behaviour stops the program, as a memory error does.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
# Leaks are not errors here (the interpreter keeps memory until exit by design); sizes
# beyond the allocator's reach fail as allocations (MemoryError), as they do unsanitized.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"
log=build/sanitize/reports.log
mkdir -p build/sanitize
: >"$log"

# Fails when the log holds a sanitizer report, even one that did not stop the run.
check_log() {
    if grep -E "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer" "$log" >/dev/null; then
        echo "sanitize: reports found (see $log)" >&2
        exit 1
    fi
}

echo "== C++ tests"
cmake -S . -B build/sanitize/cpp -DTAV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build/sanitize/cpp
ctest --test-dir build/sanitize/cpp --output-on-failure --no-tests=error 2>&1 | tee -a "$log"
check_log

echo "== Python tests"
site=build/sanitize/site
rm -rf "$site"
$py -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    --target "$site" \
    --config-settings=build-dir="build/sanitize/py/{wheel_tag}" \
    --config-settings=cmake.build-type=Debug \
    --config-settings=cmake.define.TAV_PYTHON_STUBS=OFF \
    --config-settings=cmake.define.CMAKE_CXX_FLAGS="$flags" \
    --config-settings=cmake.define.CMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    --config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" .
# The sanitizer runtime must come first in a process whose interpreter was not built
# with it; the C++ standard library is preloaded with it so that its exceptions and
# allocations go through the same runtime.
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so) $(gcc -print-file-name=libstdc++.so)"
TAV_SANITIZED=1 PYTHONPATH="$PWD/$site" LD_PRELOAD="$preload" $py -c \
    "import sys, zu_tav; sys.exit(not zu_tav.__file__.startswith('$PWD/$site'))"
# Output is not captured, so that reports are seen where they happen; tests that set an
# address-space limit are skipped (the sanitizer's shadow memory needs the address space).
# The suites that reach the kernels run here; the command line, the cluster, the type
# checker and the pictures start processes of their own or never enter the kernels
# beyond what these suites cover.
kernel_suites=(tests/kernels tests/method/test_generalized_means_rotation.py
               tests/method/test_accumulate.py tests/method/test_model.py
               tests/method/test_window.py tests/method/test_excerpts.py)
TAV_SANITIZED=1 PYTHONPATH="$PWD/$site" LD_PRELOAD="$preload" \
    $py -m pytest -q -s -p no:cacheprovider "${kernel_suites[@]}" 2>&1 | tee -a "$log"
status=${PIPESTATUS[0]}
check_log
exit "$status"
