"""``zu_tav.fit`` beside the arithmetic it cannot avoid, in time and in memory (run by hand).

    .venv/bin/python benchmarks/bench_fit.py              # the corpus and 10^6 units
    .venv/bin/python benchmarks/bench_fit.py --units 200000

Figures:

- ``zu_tav.fit`` of the 2,310-unit x 66-connection corpus of ``bench_pipeline.py``
  against the NumPy form of the same unit table (normalise, centre,
  ``numpy.linalg.svd(full_matrices=False)``, project), with one BLAS thread on both
  sides and with all threads on both sides, each ratio against the best floor of either
  setting (target: at most 1.5x);
- the peak extra resident memory of ``zu_tav.fit`` of 10^6 units x 66 connections (the
  rise of VmHWM over VmRSS just before the call, in a fresh process) as a multiple of the
  unit table, units x connections float64 (target: under 3x), with the time of that fit.

The BLAS libraries found (threadpoolctl) are printed first. Every figure is taken in a
process of its own, so that each peak is its own and neither side's waiting BLAS threads
slow the other; times are the best of seven calls (one at 10^6 units).
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402
from bench_pipeline import (  # noqa: E402
    _best, _corpus_counts, _reset_peak, _status_kib, in_own_process, numpy_form,
    synthetic_accumulation)

REPEATS = 7


def _fit_time(queue):
    import zu_tav

    acc = _corpus_counts()
    zu_tav.fit(acc)  # the first call loads what a fit uses
    counts = acc.connection_counts.shape
    queue.put({"seconds": _best(lambda: zu_tav.fit(acc), REPEATS), "shape": counts})


def _numpy_time(queue):
    counts = _corpus_counts().connection_counts.to_numpy(dtype=np.float64)
    numpy_form(counts)
    queue.put({"seconds": _best(lambda: numpy_form(counts), REPEATS)})


def _large_memory(queue, n_units):
    import zu_tav

    acc = synthetic_accumulation(n_units)
    table_bytes = acc.connection_counts.shape[0] * acc.connection_counts.shape[1] * 8
    # BLAS buffers and the kernels' first-use costs come from a small fit before the peak.
    zu_tav.fit(synthetic_accumulation(1000))
    _reset_peak()
    before = _status_kib("VmRSS")
    start = time.perf_counter()
    model = zu_tav.fit(acc)
    seconds = time.perf_counter() - start
    peak = (_status_kib("VmHWM") - before) * 1024
    held = (_status_kib("VmRSS") - before) * 1024
    del model
    queue.put({"seconds": seconds, "peak_ratio": peak / table_bytes,
               "held_ratio": held / table_bytes, "table_mib": table_bytes / 2**20})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=1_000_000,
                        help="units of the memory figure (default 1,000,000)")
    args = parser.parse_args()
    threads.print_blas()
    ours = threads.both(lambda limit: in_own_process(_fit_time, blas_threads=limit))
    floor = threads.both(lambda limit: in_own_process(_numpy_time, blas_threads=limit))
    shape = next(iter(ours.values()))["shape"]
    print(threads.header())
    threads.ratio_row(f"fit {shape[0]} units x {shape[1]} (floor: NumPy form)",
                      {k: v["seconds"] for k, v in ours.items()},
                      {k: v["seconds"] for k, v in floor.items()}, 1.5)
    large = in_own_process(_large_memory, args.units)
    print(f"fit {args.units} units x 66: {large['seconds']:.2f} s; peak extra resident "
          f"{large['peak_ratio']:.2f}x the unit table of {large['table_mib']:.0f} MiB "
          f"(target < 3), {large['held_ratio']:.2f}x held by the model "
          f"({'ok' if large['peak_ratio'] < 3 else 'OVER'})")


if __name__ == "__main__":
    main()
