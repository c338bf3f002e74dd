"""Accumulation by unit and the model fit, timed and measured for peak memory.

Run by hand:  .venv/bin/python benchmarks/bench_accumulate.py [--lines N]

A table of 1,000,000 lines x 12 codes in 20,000 conversations spoken by 2,000 units is
accumulated four ways, each in a fresh process so that its peak memory is its own:

- the kernel accumulate_units alone (column-major codes and integer ids prepared),
- zu_tav.accumulate end to end, from the DataFrame,
- one accumulate_stanza call on all lines (the per-line result, no unit sums),
- a plain pandas form of the same sums (a groupby-rolling window sum per conversation).

Peak memory is the growth of the process's resident high-water mark during the call
(the mark is reset just before it). Then zu_tav.fit on 10,000 units x 66 connections,
with the time of each step.
"""

import argparse
import multiprocessing as mp
import os
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402

N_CODES = 12
WINDOW = 4


def make_table(n_lines, n_conversations=20_000, n_units=2_000, seed=0):
    rng = np.random.default_rng(seed)
    conversation = np.sort(rng.integers(0, n_conversations, n_lines))
    team = conversation * (n_units // 4) // n_conversations
    unit = team * 4 + rng.integers(0, 4, n_lines)
    codes = (rng.random((n_lines, N_CODES)) < 0.2).astype(np.int64)
    table = pd.DataFrame(codes, columns=[f"c{j:02d}" for j in range(N_CODES)])
    table.insert(0, "conversation", conversation)
    table.insert(1, "unit", unit)
    return table


def pandas_form(table, codes):
    """Window sums by groupby-rolling, pair products, clamp, unit sums."""
    x = table[codes].astype(float)
    window = x.groupby(table["conversation"]).rolling(WINDOW, min_periods=1).sum()
    window = window.reset_index(level=0, drop=True).loc[table.index]
    head = window - x  # the window's lines before the focal line
    columns = {}
    for j in range(len(codes)):
        for k in range(j):
            a, b = codes[k], codes[j]
            columns[f"{a} & {b}"] = window[a] * window[b] - head[a] * head[b]
    lines = (pd.DataFrame(columns) > 0).astype(float)
    return lines.groupby(table["unit"], sort=False).sum()


def _peak_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def _rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def _measure(name, n_lines, queue):
    import zu_tav

    table = make_table(n_lines)
    codes = [c for c in table.columns if c[0] == "c" and c[1:].isdigit()]
    if name == "kernel":
        matrix = np.asfortranarray(table[codes].to_numpy(dtype=np.float64))
        conv = np.ascontiguousarray(table["conversation"].to_numpy(dtype=np.int64))
        unit = np.ascontiguousarray(table["unit"].to_numpy(dtype=np.int64))
        run = lambda: zu_tav.accumulate_units(matrix, conv, unit, 2000, window_back=WINDOW)
    elif name == "accumulate":
        run = lambda: zu_tav.accumulate(table, units="unit", conversation="conversation",
                                        codes=codes, window_back=WINDOW, metadata=[])
    elif name == "stanza":
        matrix = np.ascontiguousarray(table[codes].to_numpy(dtype=np.float64))
        run = lambda: zu_tav.accumulate_stanza(matrix, window_back=WINDOW)
    else:
        run = lambda: pandas_form(table, codes)
    run()  # warm
    best = float("inf")
    peak = 0
    for _ in range(3 if name != "pandas" else 1):
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark to the current resident size
        before = _rss_kib()
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
        peak = max(peak, _peak_kib() - before)
        del result
    queue.put((best, peak / 1024))


def measure(name, n_lines, blas_threads=None):
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    process = ctx.Process(target=_measure, args=(name, n_lines, queue))
    saved = dict(os.environ)
    try:
        os.environ.clear()
        os.environ.update(threads.environment(blas_threads, saved))
        process.start()
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        return queue.get(timeout=1800)
    finally:
        process.join(timeout=5)
        if process.is_alive():
            process.terminate()


def fit_profile(n_units=10_000):
    import zu_tav
    from zu_tav.method import fitting as model_module
    from zu_tav.method.rotations import ROTATIONS

    rng = np.random.default_rng(1)
    counts = rng.poisson(2.0, size=(n_units, 66)).astype(float)
    from zu_tav.method.accumulation import Accumulation, connection_labels

    codes = [f"c{j:02d}" for j in range(12)]
    index = pd.Index(np.arange(n_units), name="unit")
    acc = Accumulation(
        connection_counts=pd.DataFrame(counts, index=index, columns=connection_labels(codes)),
        metadata=pd.DataFrame({"group": rng.choice(["a", "b"], n_units)}, index=index),
        codes=codes, ordered=False, key=zu_tav.undirected_connection_key(12), units=["unit"],
        conversation=["conversation"], conversations=pd.Index([]), window_back=WINDOW,
        window_forward=0, binary=True)
    steps = {}
    wrapped = {}
    for name in ("weigh_lines", "sampled_spearman"):
        original = getattr(model_module, name)
        wrapped[name] = original

        def timed(*args, _name=name, _original=original, **kwargs):
            start = time.perf_counter()
            out = _original(*args, **kwargs)
            steps[_name] = steps.get(_name, 0.0) + time.perf_counter() - start
            return out

        setattr(model_module, name, timed)
    for rotation_class in ROTATIONS:
        original = rotation_class.compute

        def timed(*args, _original=original, **kwargs):
            start = time.perf_counter()
            out = _original(*args, **kwargs)
            steps["rotate"] = steps.get("rotate", 0.0) + time.perf_counter() - start
            return out

        wrapped[rotation_class] = original
        rotation_class.compute = timed
    for name in ("node_positions", "tav_correlation"):
        original = getattr(model_module._libtav, name)

        def timed(*args, _name=name, _original=original, **kwargs):
            start = time.perf_counter()
            out = _original(*args, **kwargs)
            steps[_name] = steps.get(_name, 0.0) + time.perf_counter() - start
            return out

        wrapped[name] = original
        setattr(model_module._libtav, name, timed)
    try:
        for rotation in ("svd", zu_tav.MeansRotation("group", "a", "b")):
            steps.clear()
            start = time.perf_counter()
            zu_tav.fit(acc, rotation=rotation)
            total = time.perf_counter() - start
            parts = ", ".join(f"{k.strip('_')} {v:.3f}s" for k, v in sorted(steps.items(), key=lambda kv: -kv[1]))
            label = rotation if isinstance(rotation, str) else "means"
            print(f"fit {n_units} units x 66 connections, {label}: {total:.3f}s ({parts})")
    finally:
        for name, original in wrapped.items():
            if isinstance(name, type):
                name.compute = original
            elif name in ("weigh_lines", "sampled_spearman"):
                setattr(model_module, name, original)
            else:
                setattr(model_module._libtav, name, original)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--skip-pandas", action="store_true")
    args = parser.parse_args()
    n = args.lines
    per_line_mb = n * 66 * 8 / 2**20
    print(f"{n} lines x {N_CODES} codes, 20000 conversations, 2000 units, window_back={WINDOW}; "
          f"the per-line result is {per_line_mb:.0f} MiB")
    threads.print_blas()
    names = ("stanza", "kernel", "accumulate") + (() if args.skip_pandas else ("pandas",))
    # Every path with one BLAS thread and with all, each in a process of its own.
    results = {name: threads.both(lambda limit, name=name: measure(name, n, limit))
               for name in names}
    one, every = (label for label, _ in threads.SETTINGS)
    stanza = min(seconds for seconds, _ in results["stanza"].values())
    print("ratios against the best accumulate_stanza time of either thread setting")
    print(f"{'path':<40}{'s, 1 th':>9}{'s, all':>9}{'/stanza 1':>10}{'/stanza all':>12}"
          f"{'peak MiB':>10}{'/per-line':>10}")
    labels = {"stanza": "accumulate_stanza (one call, per line)", "kernel": "accumulate_units (kernel)",
              "accumulate": "zu_tav.accumulate (end to end)", "pandas": "pandas groupby-rolling"}
    for name, by_setting in results.items():
        (t1, p1), (ta, pa) = by_setting[one], by_setting[every]
        peak = max(p1, pa)
        print(f"{labels[name]:<40}{t1:9.3f}{ta:9.3f}{t1 / stanza:10.2f}{ta / stanza:12.2f}"
              f"{peak:10.0f}{peak / per_line_mb:10.2f}")
    if "pandas" in results:
        ours = {k: v[0] for k, v in results["accumulate"].items()}
        floor = {k: v[0] for k, v in results["pandas"].items()}
        best = min(floor.values())
        print(f"zu_tav.accumulate / best pandas form: {ours[one] / best:.2f} (1 thread), "
              f"{ours[every] / best:.2f} (all threads)")
    for name, limit in threads.SETTINGS:
        print(f"fit profile, {name}:")
        with threads.limited(limit):
            fit_profile()


if __name__ == "__main__":
    main()
