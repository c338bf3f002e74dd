"""Wide tables: the command line's column checks and the CSV writer, per column.

    .venv/bin/python benchmarks/bench_columns.py [--quick]

Rows:

- ``check_columns`` of a table of 10^5 and 10^6 columns (every option's columns named,
  one of them the last column), beside its floor: building a set of the names once.
  The checks are linear when the ratio stays flat from 10^5 to 10^6.
- ``twice`` (the duplicate-name check of CSV and Parquet headers) on the same names,
  beside the same floor.
- 1000 codes on 10^4 lines: ``accumulate`` (499,500 connections) and writing its
  connection counts with ``write_csv``, beside ``DataFrame.to_csv`` of the same table.

Times are the best of three, in seconds.
"""

import argparse
import time

import numpy as np
import pandas as pd

from zu_tav.io import read as _cli_data
from zu_tav.io import formats as _formats
from zu_tav.io.tables import write_csv


def best(fn, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def columns(n: int) -> None:
    names = [f"c{k}" for k in range(n)]
    frame = pd.DataFrame(np.zeros((1, n), dtype=np.int8), columns=names)
    named = {"units": ["c0"], "conversation": ["c1"], "codes": names[2:12] + [names[-1]]}
    floor = best(lambda: set(names))
    check = best(lambda: _cli_data.check_columns(frame, "wide", **named))
    again = best(lambda: _formats.twice(names))
    print(f"{n:>9,} columns  check_columns {check:8.4f}  twice {again:8.4f}  "
          f"floor (a set) {floor:8.4f}  ratios {check / floor:5.1f} {again / floor:5.1f}")


def wide_codes(n_codes: int, n_lines: int, tmp: str) -> None:
    import zu_tav

    rng = np.random.default_rng(0)
    codes = [f"k{j}" for j in range(n_codes)]
    table = pd.DataFrame((rng.random((n_lines, n_codes)) < 0.01).astype(np.int8), columns=codes)
    table.insert(0, "speaker", [f"s{k % 20}" for k in range(n_lines)])
    table.insert(0, "conversation", np.arange(n_lines) // 500)
    start = time.perf_counter()
    acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=codes,
                            window_back=4)
    took = time.perf_counter() - start
    counts = acc.connection_counts
    ours = best(lambda: write_csv(counts, f"{tmp}/ours.csv"), 1)
    theirs = best(lambda: counts.to_csv(f"{tmp}/pandas.csv"), 1)
    print(f"{n_codes} codes, {n_lines:,} lines ({counts.shape[1]:,} connections): accumulate "
          f"{took:.2f}  write_csv {ours:.2f}  to_csv {theirs:.2f}  ratio {ours / theirs:.2f}")


def main() -> None:
    import tempfile

    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="10^5 columns and 300 codes only")
    quick = parser.parse_args().quick
    for n in ([10**5] if quick else [10**5, 10**6]):
        columns(n)
    with tempfile.TemporaryDirectory() as tmp:
        wide_codes(300 if quick else 1000, 10**4, tmp)


if __name__ == "__main__":
    main()
