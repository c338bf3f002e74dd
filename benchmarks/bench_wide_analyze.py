"""``zu-tav analyze`` of a wide table beside the floor of its own heavy steps (run by hand).

    .venv/bin/python benchmarks/bench_wide_analyze.py [--lines 1000000] [--codes 100]

A table of two-speaker conversations of 100 lines with ``--codes`` 0/1 codes (about 1.8 a
line) is written as Parquet. Timed, each in a fresh process with the same BLAS threads, best
of ``--repeats``:

- the floor: ``read_coded`` + ``accumulate`` + ``fit`` in Python;
- ``zu-tav analyze`` of the same file without a comparison (``--sensitivity none``), and with a
  comparison of the two speakers' roles (``--compare role first second``, ``--permutations``
  1,000) beside it, which tests every connection.

Printed: each command's time and its ratio to the floor (target for the plain analysis:
at most 2), with one thread and with all threads.
"""

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402

PYTHON = sys.executable
ZU_TAV = str(Path(PYTHON).with_name("zu-tav"))


def write_table(path: Path, lines: int, codes: int, seed: int = 1) -> list:
    rng = np.random.default_rng(seed)
    names = [f"c{i:03d}" for i in range(codes)]
    per_line = min(1.0, 1.8 / codes)
    values = (rng.random((lines, codes)) < per_line).astype(np.int8)
    conversation = np.arange(lines) // 100
    speaker = (np.arange(lines) % 2)
    frame = pd.DataFrame(values, columns=names)
    frame.insert(0, "conversation", conversation)
    frame.insert(1, "speaker", [f"{c}-{s}" for c, s in zip(conversation, speaker)])
    frame.insert(2, "role", np.where(speaker == 0, "first", "second"))
    frame.to_parquet(path, index=False)
    return names


FLOOR = """
import sys, zu_tav
path, codes = sys.argv[1], sys.argv[2].split(",")
table = zu_tav.read_coded(path)
acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=codes,
                        window_back=3)
zu_tav.fit(acc)
"""


def seconds(command, blas, repeats) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        done = subprocess.run(command, env=threads.environment(blas), capture_output=True,
                              text=True)
        if done.returncode != 0:
            raise SystemExit(f"{command[:3]} failed: {done.stderr[-2000:]}")
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--codes", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--permutations", type=int, default=1000)
    args = parser.parse_args()
    threads.print_blas()
    with tempfile.TemporaryDirectory() as folder:
        data = Path(folder) / "wide.parquet"
        names = write_table(data, args.lines, args.codes)
        common = ["analyze", str(data), "--units", "speaker", "--conversation", "conversation",
                  "--codes", ",".join(names), "--window", "3", "--sensitivity", "none",
                  "--excerpts", "0", "--no-model", "--force"]
        print(f"{args.lines:,} lines, {args.codes} codes "
              f"({args.codes * (args.codes - 1) // 2:,} connections)")
        for label, blas in threads.SETTINGS:
            floor = seconds([PYTHON, "-c", FLOOR, str(data), ",".join(names)], blas, args.repeats)
            plain = seconds([ZU_TAV, *common, "--out", str(Path(folder) / "plain")], blas,
                            args.repeats)
            compared = seconds([ZU_TAV, *common, "--compare", "role", "first", "second",
                                "--permutations", str(args.permutations),
                                "--out", str(Path(folder) / "compared")], blas, 1)
            print(f"{label:>12}: floor (read_coded + accumulate + fit) {floor:7.2f} s; "
                  f"analyze {plain:7.2f} s = {plain / floor:5.2f}x (target <= 2); "
                  f"analyze --compare ({args.permutations:,} permutations) {compared:7.2f} s "
                  f"= {compared / floor:5.2f}x")


if __name__ == "__main__":
    main()
