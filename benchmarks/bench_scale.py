"""How each step's time and peak memory grow with the lines and with the codes (run by hand).

    .venv/bin/python benchmarks/bench_scale.py [--permutations N] [--quick]
    .venv/bin/python benchmarks/bench_pipeline.py --scale      # the same run

Tables of two-speaker conversations of 100 lines (one unit per speaker, 50 lines a unit),
integer codes with about 1.8 codes a line whatever their number, in three series:

- 10^4, 10^5, 10^6 and 10^7 lines at 12 codes (66 connections);
- 6, 12, 25, 50, 100 and 200 codes at 10^5 lines (15 to 19,900 connections);
- 1,000 codes (499,500 connections) at 10^4 lines.

Each table runs in a fresh process: ``zu_tav.accumulate``, ``zu_tav.fit`` and
``zu_tav.compare_connections`` (``--permutations``, 1,000 by default, between the two
speakers of each conversation) are timed, and each step's peak extra resident memory is
the growth of the high-water mark over the step (reset as it begins). Printed: each
step's time and peak per table, and the slope of log(time) and log(peak) fitted by least
squares against log(lines) (target: at most 1.15) and against log(codes) (at most 2.3:
linear in the connections). Run with one thread and with all (each table twice).
"""

import argparse
import multiprocessing as mp
import os
import queue as queue_module
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402

LINES_SERIES = [10_000, 100_000, 1_000_000, 10_000_000]
CODES_SERIES = [6, 12, 25, 50, 100, 200]
WIDE = (10_000, 1_000)
STEPS = ("accumulate", "fit", "compare_connections")
LINE_TARGET, CODE_TARGET = 1.15, 2.3


def _kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def make_table(n_lines, n_codes, seed=0):
    import pandas as pd

    rng = np.random.default_rng(seed)
    line = np.arange(n_lines)
    conversation = line // 100
    speaker = conversation * 2 + line % 2
    rate = min(0.15, 1.8 / n_codes)
    table = pd.DataFrame({"conversation": conversation, "speaker": speaker,
                          "side": np.where(line % 2, "a", "b"), "pair": conversation})
    codes = [f"k{j:04d}" for j in range(n_codes)]
    columns = pd.DataFrame({name: (rng.random(n_lines) < rate).astype(np.int8) for name in codes})
    return pd.concat([table, columns], axis=1), codes


def _run(queue, n_lines, n_codes, permutations):
    import zu_tav

    table, codes = make_table(n_lines, n_codes)
    figures = {}

    def step(name, fn):
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        before = _kib("VmRSS")
        start = time.perf_counter()
        out = fn()
        figures[name] = (time.perf_counter() - start, (_kib("VmHWM") - before) / 1024)
        return out

    acc = step("accumulate", lambda: zu_tav.accumulate(
        table, units="speaker", conversation="conversation", codes=codes, metadata=["side", "pair"],
        keep_lines=False))
    model = step("fit", lambda: zu_tav.fit(acc))
    step("compare_connections", lambda: zu_tav.compare_connections(
        model, "side", "a", "b", permutations=permutations, paired_by="pair"))
    queue.put(figures)


def in_own_process(n_lines, n_codes, permutations, blas_threads):
    context = mp.get_context("spawn")
    queue = context.Queue()
    process = context.Process(target=_run, args=(queue, n_lines, n_codes, permutations))
    saved = dict(os.environ)
    try:
        os.environ.clear()
        os.environ.update(threads.environment(blas_threads, saved))
        process.start()
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        while True:
            try:
                return queue.get(timeout=5)
            except queue_module.Empty:
                if not process.is_alive():
                    raise RuntimeError(f"the run of {n_lines} lines x {n_codes} codes failed "
                                       f"(exit code {process.exitcode})") from None
    finally:
        process.join(timeout=10)
        if process.is_alive():
            process.terminate()


def slope(sizes, values):
    """Least-squares slope of log(value) on log(size)."""
    return float(np.polyfit(np.log(sizes), np.log(np.maximum(values, 1e-9)), 1)[0])


def series(label, runs, sizes, target):
    print(f"\n{label}")
    print(f"  {'size':>10} " + " ".join(f"{s:>22}" for s in STEPS))
    for size, figures in zip(sizes, runs):
        print(f"  {size:>10,} " + " ".join(
            f"{figures[s][0]:>9.3f} s {figures[s][1]:>7.0f} MiB" for s in STEPS))
    if len(sizes) < 2:
        return
    times = [slope(sizes, [f[s][0] for f in runs]) for s in STEPS]
    peaks = [slope(sizes, [max(f[s][1], 1.0) for f in runs]) for s in STEPS]
    print(f"  {'slope time':>10} " + " ".join(
        f"{t:>12.2f} {'ok' if t <= target else 'OVER':>9}" for t in times))
    print(f"  {'slope peak':>10} " + " ".join(
        f"{p:>12.2f} {'ok' if p <= target else 'OVER':>9}" for p in peaks))
    print(f"  (target: slopes <= {target:g}; peaks below 1 MiB count as 1 MiB)")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--permutations", type=int, default=1_000)
    parser.add_argument("--quick", action="store_true",
                        help="the lines up to 10^6 and the codes up to 100, no 1,000 codes")
    parser.add_argument("--threads", choices=["1", "all", "both"], default="both")
    args = parser.parse_args(argv)
    if argv is None:
        threads.print_blas()
    lines = LINES_SERIES[:-1] if args.quick else LINES_SERIES
    codes = CODES_SERIES[:-1] if args.quick else CODES_SERIES
    settings = [s for s in threads.SETTINGS
                if args.threads == "both" or (s[1] == 1) == (args.threads == "1")]
    for name, limit in settings:
        print(f"\n=== {name}: {args.permutations} permutations; time and peak extra "
              "resident memory per step")
        runs = [in_own_process(n, 12, args.permutations, limit) for n in lines]
        series("lines, 12 codes", runs, lines, LINE_TARGET)
        runs = [in_own_process(100_000, p, args.permutations, limit) for p in codes]
        series("codes, 100,000 lines", runs, codes, CODE_TARGET)
        if not args.quick:
            wide = in_own_process(*WIDE, args.permutations, limit)
            series(f"{WIDE[1]:,} codes, {WIDE[0]:,} lines", [wide], [WIDE[1]], CODE_TARGET)


if __name__ == "__main__":
    main()
