"""The analysis pipeline beside its floors, each measured in the same run (run by hand).

    .venv/bin/python benchmarks/bench_pipeline.py            # the corpus and 50,000 units
    .venv/bin/python benchmarks/bench_pipeline.py --million  # also 1,000,000 units (minutes)

Figures, each printed beside its floor and the ratio:

- ``zu_tav.fit`` (fit quality on every axis included) of a corpus of 2,310 speakers in
  1,155 two-speaker conversations of 170 lines, 12 codes (66 connections), against the
  NumPy form of normalise + centre + SVD + project of the same unit table (target: at
  most 20x);
- the peak extra resident memory of that fit, in a fresh process after the
  accumulation (so the BLAS library's buffers are included), against 10x the unit table
  plus 64 MiB (target: at most 1x);
- ``zu_tav.fit`` of 50,000 units x 66 connections against NumPy's SVD of the same
  matrix (target: at most 20x);
- with ``--million``, the peak resident memory of ``zu_tav.fit`` of 1,000,000 units x
  66 connections against 24 GiB.

Times are the best of three calls (one at 1,000,000 units); ours and each floor run in
processes of their own, so that each peak is its own and neither BLAS library's waiting
threads slow the other. :func:`other_timings` is where further rows (permutation
tests, the command line) belong.
"""

import argparse
import multiprocessing as mp
import time

import numpy as np
import pandas as pd

CODES_PER_HALF = 6  # the synthetic corpus's codes; a second seed gives six more


def corpus():
    """2,310 speakers, 1,155 conversations of 170 lines, two speakers each, 12 codes."""
    from zu_tav.datasets import CODES, synthetic_corpus

    shape = dict(n_teams=1155, speakers_per_team=2, conversations_per_team=1,
                 lines_per_conversation=170, text=False)
    table = synthetic_corpus(seed=0, **shape)
    more = synthetic_corpus(seed=1, **shape)[CODES]
    more.columns = [f"{c}2" for c in CODES]
    return pd.concat([table, more], axis=1), CODES + list(more.columns)


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the resident high-water mark starts again from the current size


def _best(run, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def numpy_form(counts):
    """Normalise, centre, SVD and project: the arithmetic every fit has to do."""
    norms = np.linalg.norm(counts, axis=1, keepdims=True)
    lw = np.divide(counts, norms, out=np.zeros_like(counts), where=norms > 0)
    centred = lw - lw.mean(axis=0)
    _, _, vt = np.linalg.svd(centred, full_matrices=False)
    return centred @ vt.T


def synthetic_accumulation(n_units, n_codes=12, seed=1):
    """An Accumulation of Poisson counts, n_units x choose(n_codes, 2), built directly."""
    import zu_tav
    from zu_tav.accumulate import Accumulation, connection_labels

    rng = np.random.default_rng(seed)
    codes = [f"c{j:02d}" for j in range(n_codes)]
    labels = connection_labels(codes)
    counts = rng.poisson(2.0, size=(n_units, len(labels))).astype(float)
    index = pd.Index(np.arange(n_units), name="unit")
    return Accumulation(
        connection_counts=pd.DataFrame(counts, index=index, columns=labels),
        metadata=pd.DataFrame({"group": rng.choice(["a", "b"], n_units)}, index=index),
        codes=codes, ordered=False, key=zu_tav.undirected_connection_key(n_codes),
        units=["unit"], conversation=["conversation"], conversations=pd.Index([]),
        window_back=4, window_forward=0, binary=True)


def _corpus_counts():
    import zu_tav

    table, codes = corpus()
    return zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=codes,
                             window_back=4, keep_lines=False)


def _corpus_fit(queue):
    import zu_tav

    acc = _corpus_counts()
    counts = acc.connection_counts.to_numpy(dtype=np.float64)
    # The first fit of the process: its peak includes the BLAS library's buffers.
    _reset_peak()
    before = _status_kib("VmRSS")
    model = zu_tav.fit(acc)
    peak_mib = (_status_kib("VmHWM") - before) / 1024
    del model
    queue.put({"units": counts.shape[0], "connections": counts.shape[1],
               "fit_s": _best(lambda: zu_tav.fit(acc)), "peak_mib": peak_mib,
               "table_mib": counts.nbytes / 2**20})


def _corpus_numpy(queue):
    counts = _corpus_counts().connection_counts.to_numpy(dtype=np.float64)
    queue.put({"numpy_s": _best(lambda: numpy_form(counts))})


def _large_fit(queue, n_units, repeats):
    import zu_tav

    acc = synthetic_accumulation(n_units)
    _reset_peak()
    start = time.perf_counter()
    zu_tav.fit(acc)
    first_s = time.perf_counter() - start
    fit_s = min(first_s, _best(lambda: zu_tav.fit(acc), repeats - 1)) if repeats > 1 else first_s
    queue.put({"fit_s": fit_s, "resident_mib": _status_kib("VmHWM") / 1024})


def _large_svd(queue, n_units, repeats):
    counts = synthetic_accumulation(n_units).connection_counts.to_numpy(dtype=np.float64)
    norms = np.linalg.norm(counts, axis=1, keepdims=True)
    matrix = counts / norms - (counts / norms).mean(axis=0)
    queue.put({"svd_s": _best(lambda: np.linalg.svd(matrix, full_matrices=False), repeats)})


def in_own_process(target, *args, timeout=3600):
    context = mp.get_context("spawn")
    queue = context.Queue()
    process = context.Process(target=target, args=(queue, *args))
    process.start()
    try:
        return queue.get(timeout=timeout)
    finally:
        process.join(timeout=10)
        if process.is_alive():
            process.terminate()


def other_timings():
    """Rows (label, ours in s, floor in s, target ratio) of further steps.

    The place for the permutation tests and the command line, each beside a floor
    measured in the same run; none yet.
    """
    return []


def row(label, ours, floor, target, unit="s"):
    ratio = ours / floor if floor > 0 else float("nan")
    verdict = "ok" if ratio <= target else "OVER"
    print(f"{label:<58} {ours:>10.3f} {floor:>10.3f} {unit:>3} {ratio:>7.2f} {'<= ' + str(target):>7} {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--million", action="store_true",
                        help="also fit 1,000,000 units x 66 connections (needs minutes)")
    args = parser.parse_args()

    print(f"{'figure':<58} {'ours':>10} {'floor':>10} {'':>3} {'ratio':>7} {'target':>7}")
    print("-" * 104)
    # Ours and the floors in processes of their own: two BLAS libraries in one process
    # (NumPy's and the extension's) keep each other's threads waiting.
    fit = in_own_process(_corpus_fit)
    floor = in_own_process(_corpus_numpy)
    label = f"fit {fit['units']} units x {fit['connections']} (floor: NumPy form)"
    row(label, fit["fit_s"], floor["numpy_s"], 20)
    row("fit peak extra resident MiB (floor: 10x table + 64 MiB)", fit["peak_mib"],
        10 * fit["table_mib"] + 64, 1, "MiB")
    sizes = [(50_000, 3)] + ([(1_000_000, 1)] if args.million else [])
    for n_units, repeats in sizes:
        large = in_own_process(_large_fit, n_units, repeats)
        svd = in_own_process(_large_svd, n_units, repeats)
        row(f"fit {n_units} units x 66 (floor: NumPy SVD)", large["fit_s"], svd["svd_s"], 20)
        if n_units == 1_000_000:
            row("fit 1000000 units: peak resident MiB (floor: 24 GiB)", large["resident_mib"],
                24 * 1024, 1, "MiB")
    for label, ours, floor, target in other_timings():
        row(label, ours, floor, target)


if __name__ == "__main__":
    main()
