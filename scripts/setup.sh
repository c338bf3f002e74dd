#!/usr/bin/env bash
# Installs what is missing and builds the package into ./.venv. Safe to run again:
# Debian packages are only installed when absent, and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/apt_lock.sh

missing=()
for pkg in libarmadillo-dev libopenblas-dev googletest chromium chromium-driver; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    apt_wait=(-o "DPkg::Lock::Timeout=${APT_LOCK_WAIT}")
    wait_for_apt
    $sudo apt-get "${apt_wait[@]}" update -qq
    wait_for_apt
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${apt_wait[@]}" install -y -qq "${missing[@]}"
fi

[ -x .venv/bin/python ] || python3 -m venv --system-site-packages .venv
py=.venv/bin/python
$py -m pip install -q --disable-pip-version-check \
    "cmake>=3.18" "ninja" "scikit-build-core>=0.10" "nanobind>=2.2,<2.16" "numpy>=1.21" "pytest>=7" "scipy>=1.7" "scikit-learn>=1.0" "pandas>=1.5" "mypy>=1.0" "selenium>=4.11" "jinja2>=3.0"
# The clone's environment keeps its build folder for incremental builds; `pip install .`
# into any other environment builds in a temporary folder of its own.
$py -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir="build/venv/{wheel_tag}" ".[test]"
