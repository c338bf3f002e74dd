"""A large coded table in Parquet files of whole conversations, for the cluster run.

Run by hand:  .venv/bin/python benchmarks/make_large_table.py OUT [--lines 100000000]

Writes ``--lines`` lines (rounded to whole files of ``--file-lines``) as
``OUT/part-NNNNN.parquet``: conversations of 500 lines, ten to a team of four
speakers, eight code columns (0/1), and a ``condition`` column (treated teams use
codes A and B more). Each file holds whole conversations, so ``zu-tav analyze
--workers N`` accumulates the files without a shuffle.

Before writing anything it measures one file's size and refuses when the free disk
space at OUT is under twice the table's estimated size. Nothing is written into an
existing non-empty folder.
"""

import argparse
import io
import os
import shutil
import sys
import time

import numpy as np
import pandas as pd

CODES = list("ABCDEFGH")
PER_CONVERSATION = 500
RATES_TREATED = np.array([0.30, 0.30, 0.20, 0.20, 0.10, 0.15, 0.10, 0.05])
RATES_CONTROL = np.array([0.20, 0.20, 0.30, 0.20, 0.10, 0.15, 0.10, 0.05])


def part(number: int, lines: int) -> pd.DataFrame:
    """File ``number``: ``lines`` lines of whole conversations, numbered across files."""
    rng = np.random.default_rng(number)
    first = number * (lines // PER_CONVERSATION)
    conversation = first + np.repeat(np.arange(lines // PER_CONVERSATION), PER_CONVERSATION)
    speaker = conversation // 10 * 4 + rng.integers(0, 4, size=lines)
    treated = speaker // 4 % 2 == 0
    rates = np.where(treated[:, None], RATES_TREATED, RATES_CONTROL)
    table = pd.DataFrame((rng.random((lines, len(CODES))) < rates).astype(np.int8),
                         columns=CODES)
    table.insert(0, "condition", np.where(treated, "treatment", "control"))
    table.insert(0, "speaker", speaker)
    table.insert(0, "conversation", conversation)
    return table


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="the folder to write (new or empty)")
    parser.add_argument("--lines", type=int, default=10**8, help="lines in all (default 10^8)")
    parser.add_argument("--file-lines", type=int, default=10**6,
                        help="lines per file, a multiple of 500 (default 10^6)")
    args = parser.parse_args(argv)
    if args.file_lines < PER_CONVERSATION or args.file_lines % PER_CONVERSATION:
        parser.error(f"--file-lines must be a positive multiple of {PER_CONVERSATION}")
    files = max(1, args.lines // args.file_lines)
    if os.path.isdir(args.out) and os.listdir(args.out):
        parser.error(f"{args.out!r} is not empty; give a new folder")
    created = not os.path.isdir(args.out)
    os.makedirs(args.out, exist_ok=True)

    sample = io.BytesIO()
    part(0, args.file_lines).to_parquet(sample, index=False)
    estimate = len(sample.getvalue()) * files
    free = shutil.disk_usage(args.out).free
    if free < 2 * estimate:
        if created:
            os.rmdir(args.out)
        print(f"make_large_table: refused: the table takes about {estimate / 2**30:.2f} GiB and "
              f"{args.out!r} has {free / 2**30:.2f} GiB free, under twice that; free some "
              "space or give fewer --lines", file=sys.stderr)
        return 2
    print(f"{files} files of {args.file_lines:,} lines, about {estimate / 2**30:.2f} GiB "
          f"({free / 2**30:.1f} GiB free)")
    start = time.perf_counter()
    for number in range(files):
        target = os.path.join(args.out, f"part-{number:05d}.parquet")
        part(number, args.file_lines).to_parquet(target + ".partial", index=False)
        os.replace(target + ".partial", target)
        if number % 10 == 9 or number == files - 1:
            print(f"  {number + 1}/{files} files, {time.perf_counter() - start:.0f} s",
                  flush=True)
    print(f"wrote {files * args.file_lines:,} lines into {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
