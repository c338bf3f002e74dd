"""Accumulation of a corpus larger than a worker's memory on a local Dask cluster.

Run by hand:  .venv/bin/python benchmarks/bench_dask.py [--lines 10000000] [--shuffle]

Writes a synthetic corpus of ``--lines`` lines x 12 codes as Parquet files of whole
conversations (the conversation labels sorted across files), then accumulates it

- on a LocalCluster of 2 worker processes, each with ``--memory-limit`` (by default less
  than the table takes in memory), reading the files where they are: the conversation is
  the index with known divisions, so no shuffle is needed;
- with ``--shuffle``, also from a plain read of the files (``read_coded``), shuffled on the
  conversation column (``partitioned=False``), and as ``zu_tav.accumulate`` takes it, which finds
  each file's conversations disjoint from the others' and shuffles nothing;
- in one process with pandas, on the first ``--pandas-lines`` lines (by default all).

It prints lines per second for each path, their ratio, and whether the unit tables agree
exactly on the lines both saw.
"""

import argparse
import os
import tempfile
import time

import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402

import zu_tav  # noqa: E402
from zu_tav.datasets import CODES, synthetic_corpus
from zu_tav.method.distributed import accumulate_dask, client, read_coded

EXTRA = [f"{name}2" for name in CODES]  # six more codes: twelve in all
CHUNK = 1_000_000  # lines generated at a time
FILE = 100_000  # lines per Parquet file: 1,000 conversations of 100 lines


def write_corpus(folder, n_lines):
    """Parquet files of whole conversations; ``n_lines`` is rounded to whole files."""
    n_files = max(1, n_lines // FILE)
    per_chunk = CHUNK // FILE
    written = 0
    for chunk in range((n_files + per_chunk - 1) // per_chunk):
        table = synthetic_corpus(n_teams=500, speakers_per_team=4, conversations_per_team=20,
                                 lines_per_conversation=100, seed=chunk, text=False)
        for name in ("team", "conversation", "speaker"):
            table[name] = f"K{chunk:03d}-" + table[name]
        rng = np.random.default_rng(1000 + chunk)
        extra = (rng.random((len(table), len(EXTRA))) < 0.15).astype(np.int64)
        table[EXTRA] = extra
        for k in range(per_chunk):
            if written == n_files:
                break
            part = table.iloc[k * FILE:(k + 1) * FILE]
            part.to_parquet(os.path.join(folder, f"part-{written:04d}.parquet"), index=False)
            written += 1
    return written * FILE


SETTINGS = dict(units="speaker", conversation="conversation", codes=CODES + EXTRA, window_back=4)


def dask_run(folder, workers, memory_limit, shuffle):
    import dask.dataframe as dd

    times = {}
    with client(workers=workers, threads_per_worker=1, memory_limit=memory_limit) as connected:
        print(f"  cluster: {connected}")
        start = time.perf_counter()
        data = dd.read_parquet(folder, index="conversation", calculate_divisions=True)
        assert data.known_divisions, "the files' conversations should be sorted across files"
        result = zu_tav.accumulate(data, **SETTINGS)
        times["dask, partitioned by conversation"] = time.perf_counter() - start
        if shuffle:
            start = time.perf_counter()
            shuffled = accumulate_dask(read_coded(folder, dask=True), **SETTINGS,
                                       partitioned=False)
            times["dask, shuffled on conversation"] = time.perf_counter() - start
            pd.testing.assert_frame_equal(shuffled.connection_counts, result.connection_counts,
                                          check_exact=True)
            # The files read plainly: each holds whole conversations, which a pass over the
            # conversation column finds, so nothing is shuffled.
            start = time.perf_counter()
            plain = zu_tav.accumulate(read_coded(folder, dask=True), **SETTINGS)
            times["dask, files of whole conversations"] = time.perf_counter() - start
            pd.testing.assert_frame_equal(plain.connection_counts, result.connection_counts,
                                          check_exact=True)
    return result, times


def pandas_run(folder, n_files):
    files = sorted(os.listdir(folder))[:n_files]
    start = time.perf_counter()
    table = pd.concat([pd.read_parquet(os.path.join(folder, f)) for f in files], ignore_index=True)
    read = time.perf_counter() - start
    size = table.memory_usage(deep=True).sum()
    start = time.perf_counter()
    result = zu_tav.accumulate(table, **SETTINGS, keep_lines=False)
    accumulate = time.perf_counter() - start
    return result, len(table), size, read, accumulate


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--pandas-lines", type=int, default=None)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory-limit", default="1GiB")
    parser.add_argument("--shuffle", action="store_true", help="also time the shuffle path")
    parser.add_argument("--folder", default=None, help="reuse or keep the Parquet files here")
    args = parser.parse_args()

    threads.print_blas()
    folder = args.folder or tempfile.mkdtemp(prefix="zu_tav_bench_dask_")
    os.makedirs(folder, exist_ok=True)
    if not any(f.endswith(".parquet") for f in os.listdir(folder)):
        start = time.perf_counter()
        n_lines = write_corpus(folder, args.lines)
        print(f"wrote {n_lines:,} lines x {len(CODES + EXTRA)} codes to {folder} "
              f"in {time.perf_counter() - start:.1f} s")
    n_files = len([f for f in os.listdir(folder) if f.endswith(".parquet")])
    n_lines = n_files * FILE
    disk = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
    print(f"corpus: {n_lines:,} lines in {n_files} files, {disk / 2**20:.0f} MiB on disk")

    result, times = dask_run(folder, args.workers, args.memory_limit, args.shuffle)

    pandas_files = n_files if args.pandas_lines is None else max(1, args.pandas_lines // FILE)
    expected, pandas_lines, size, read, accumulate = pandas_run(folder, pandas_files)
    print(f"  the table in one process: {size / 2**30:.2f} GiB "
          f"(worker memory limit {args.memory_limit})")

    print(f"\n{'path':40s} {'lines':>12s} {'seconds':>9s} {'lines/s':>12s}")
    rows = [(name, n_lines, seconds) for name, seconds in times.items()]
    rows += [("pandas, accumulate only (in memory)", pandas_lines, accumulate),
             ("pandas, read Parquet + accumulate", pandas_lines, read + accumulate)]
    for name, lines, seconds in rows:
        print(f"{name:40s} {lines:12,d} {seconds:9.1f} {lines / seconds:12,.0f}")
    base = pandas_lines / accumulate
    for name, lines, seconds in rows[:len(times)]:
        print(f"ratio {name} / pandas accumulate only: {lines / seconds / base:.2f}")

    # Files hold whole teams, and a speaker speaks in one team only: the units the pandas
    # run saw, it saw whole.
    counts = expected.connection_counts
    equal = result.connection_counts.loc[counts.index].equals(counts) and (
        pandas_lines < n_lines or result.connection_counts.index.equals(counts.index)
    )
    print(f"unit tables equal exactly: {equal}")


if __name__ == "__main__":
    main()
