#!/usr/bin/env bash
# Sets up what the demo needs (no test tools), then runs the whole analysis on the
# built-in synthetic corpus and says where its report is. Run again at any time: the report is replaced.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
out="$PWD/zu-tav-demo"
.venv/bin/zu-tav demo --out "$out" --force
echo "Open $out/report.html in a browser: the network, the units' points, the comparison of"
echo "the two conditions with lines of talk behind it, and every setting used."
