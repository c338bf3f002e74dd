"""The analysis pipeline beside its floors, each measured in the same run (run by hand).

    .venv/bin/python benchmarks/bench_pipeline.py            # the corpus and 50,000 units
    .venv/bin/python benchmarks/bench_pipeline.py --million  # also 1,000,000 units (minutes)
    .venv/bin/python benchmarks/bench_pipeline.py --big      # also zu-tav analyze of 10,000,000 lines
    .venv/bin/python benchmarks/bench_pipeline.py --scale    # only the scaling run (bench_scale.py)

Figures, each taken with one BLAS thread on both sides and with all threads on both
sides, printed beside the best floor of either setting and both ratios:

- ``zu_tav.fit`` (fit quality on every axis included) of a corpus of 2,310 speakers in
  1,155 two-speaker conversations of 170 lines, 12 codes (66 connections), against the
  NumPy form of normalise + centre + SVD + project of the same unit table (target: at
  most 1.5x);
- the peak extra resident memory of that fit, in a fresh process after the
  accumulation (so the BLAS library's buffers are included), against 10x the unit table
  plus 64 MiB (target: at most 1x);
- ``zu_tav.fit`` of 50,000 units x 66 connections against NumPy's SVD of the same
  matrix (target: at most 20x);
- with ``--million``, the peak resident memory of ``zu_tav.fit`` of 1,000,000 units x
  66 connections against 24 GiB;
- ``zu_tav.compare_connections`` with 10,000 permutations of 2,310 units in two groups
  over 66 connections against the one (10,000 x 2,310) @ (2,310 x 66) product it cannot
  avoid (target: at most 20x, and 1 s);
- ``zu-tav --help`` and ``zu-tav analyze --help`` against ``python -c "import numpy"``,
  whole processes (target: at most 1.5x);
- ``zu-tav analyze`` of the corpus written to a CSV file (comparison, 10,000
  permutations, report, pictures, tables, exploration page) against a Python process
  that reads the CSV with pandas and runs ``zu_tav.accumulate`` and ``zu_tav.fit``, whole
  processes (target: at most 4x), with each step's share of the run;
- with ``--big``, ``zu-tav analyze`` of 10,000,000 lines (12 codes, 100,000 units in
  50,000 two-speaker conversations of 200 lines), each step's time and peak resident
  memory, and the whole run's against the 24 GiB of the build machine.

Times are the best of three calls (one at 1,000,000 units); ours and each floor run in
processes of their own, so that each peak is its own and neither BLAS library's waiting
threads slow the other. The command-line rows are whole processes (best of three).
"""

import argparse
import json
import multiprocessing as mp
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402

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
    from zu_tav.method.accumulation import Accumulation, connection_labels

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


def in_own_process(target, *args, timeout=3600, blas_threads=None):
    """target(queue, *args) in a fresh process with ``blas_threads`` BLAS threads (None:
    the library's own count); what it puts on the queue."""
    context = mp.get_context("spawn")
    queue = context.Queue()
    process = context.Process(target=target, args=(queue, *args))
    saved = dict(os.environ)
    try:
        os.environ.clear()
        os.environ.update(threads.environment(blas_threads, saved))
        process.start()
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        return queue.get(timeout=timeout)
    finally:
        process.join(timeout=10)
        if process.is_alive():
            process.terminate()


def _permutations(queue):
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import zu_tav
    from bench_permutations import N_UNITS, PERMUTATIONS, make_model

    model = make_model()
    contrasts = np.random.default_rng(1).random((PERMUTATIONS, N_UNITS))
    weights = model.line_weights.to_numpy()
    floor = _best(lambda: contrasts @ weights)
    ours = _best(lambda: zu_tav.compare_connections(model, "group", "a", "b",
                                                    permutations=PERMUTATIONS))
    queue.put({"ours_s": ours, "floor_s": floor})


def both_in_own_process(target, key, *args, **options):
    """``target``'s figure ``key`` with one BLAS thread and with all, each in its own process."""
    return threads.both(lambda limit: in_own_process(target, *args, blas_threads=limit,
                                                     **options)[key])


def _process_seconds(command, repeats=3, **options):
    """The best wall time of ``command`` run as a whole process; it must succeed."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=7200, **options)
        best = min(best, time.perf_counter() - start)
    return best


def _environment():
    python_path = str(Path(__file__).resolve().parent.parent / "python")
    env = dict(os.environ)
    # The source tree only where it holds a built extension (an in-place build); else the
    # installed package, whose extension the source tree lacks.
    if any((Path(python_path) / "zu_tav").glob("_libtav*")):
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [python_path, env.get("PYTHONPATH")]))
    return env


# Runs ``zu-tav`` in this process with each of its steps timed, and each step's peak
# resident memory (the high-water mark reset as the step begins), written to a JSON file.
STEPS_SCRIPT = """
import contextlib, json, sys, time
start_all = time.perf_counter()
from zu_tav import cli

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

steps, original = [], cli._Steps.step

@contextlib.contextmanager
def timed(self, description):
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    start = time.perf_counter()
    with original(self, description):
        yield
    steps.append((description, time.perf_counter() - start, status_kib("VmHWM") / 1024,
                  start - start_all))

cli._Steps.step = timed
status = cli.main(sys.argv[2:])
with open(sys.argv[1], "w") as out:
    json.dump({"status": status, "seconds": time.perf_counter() - start_all, "steps": steps}, out)
sys.exit(status)
"""

FLOOR_SCRIPT = """
import sys
import pandas as pd
import zu_tav
table = pd.read_csv(sys.argv[1])
acc = zu_tav.accumulate(table, units="speaker", conversation="conversation",
                        codes=sys.argv[2].split(","), window_back=3)
zu_tav.fit(acc)
"""


def _write_corpus(path, n_teams, lines, text):
    from zu_tav.datasets import CODES, synthetic_corpus

    shape = dict(n_teams=n_teams, speakers_per_team=2, conversations_per_team=1,
                 lines_per_conversation=lines)
    table = synthetic_corpus(seed=0, text=text, **shape)
    more = synthetic_corpus(seed=1, text=False, **shape)[CODES]
    more.columns = [f"{c}2" for c in CODES]
    codes = CODES + list(more.columns)
    pd.concat([table, more], axis=1).to_csv(path, index=False)
    return codes


def _analyze(folder, data, codes, repeats, text=True, blas_threads=None):
    """The best of ``repeats`` timed runs of ``zu-tav analyze``: (seconds, steps)."""
    best = None
    for attempt in range(repeats):
        # Each run writes a folder of its own, named after its data and thread setting.
        tag = f"{Path(data).stem}-{blas_threads or 'all'}-{attempt}"
        out = folder / f"report-{tag}"
        timings = folder / f"steps-{tag}.json"
        command = [sys.executable, "-c", STEPS_SCRIPT, str(timings), "analyze", str(data),
                   "--units", "speaker", "--conversation", "conversation",
                   "--codes", ",".join(codes), "--compare", "condition", "treatment", "control",
                   "--out", str(out)] + (["--text", "text"] if text else [])
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=7200,
                       env=threads.environment(blas_threads, _environment()))
        seconds = time.perf_counter() - start
        steps = json.loads(timings.read_text())["steps"]
        if best is None or seconds < best[0]:
            best = (seconds, steps)
    return best


def command_line_rows(folder):
    """Rows (label, ours, floor, target) of the command line, each figure by thread setting:
    ``--help`` and ``analyze``; and the fastest run's steps with all threads."""
    python = sys.executable

    def seconds_of(command):
        return threads.both(lambda limit: _process_seconds(
            command, env=threads.environment(limit, _environment())))

    numpy_s = seconds_of([python, "-c", "import numpy"])
    rows = []
    for label, args in (("zu-tav --help", ["--help"]),
                        ("zu-tav analyze --help", ["analyze", "--help"])):
        ours = seconds_of([python, "-m", "zu_tav", *args])
        rows.append((f"{label} (floor: python -c 'import numpy')", ours, numpy_s, 1.5))
    data = folder / "corpus.csv"
    codes = _write_corpus(data, 1155, 170, text=True)
    floor = seconds_of([python, "-c", FLOOR_SCRIPT, str(data), ",".join(codes)])
    runs = threads.both(lambda limit: _analyze(folder, data, codes, 3, blas_threads=limit))
    ours = {label: run[0] for label, run in runs.items()}
    rows.append(("zu-tav analyze, corpus (floor: read_csv + accumulate + fit)", ours, floor, 4))
    seconds, steps = runs[threads.SETTINGS[1][0]]
    return rows, steps, seconds


def print_steps(steps, seconds, memory=False):
    """Each step's time and share of the whole process (a step within another indented)."""
    named, outer_end = 0.0, -1.0
    for description, step_s, peak_mib, begins in sorted(steps, key=lambda step: step[3]):
        inner = begins + step_s <= outer_end + 1e-6
        if inner:
            # A step within the one printed before it (the exploration within the report).
            description = "  " + description
        else:
            named, outer_end = named + step_s, begins + step_s
        text = f"    {description:<28} {step_s:8.3f} s  {100 * step_s / seconds:5.1f} %"
        print(text + (f"  peak {peak_mib:8.0f} MiB" if memory else ""))
    rest = seconds - named
    print(f"    {'start, imports, the rest':<28} {rest:8.3f} s  {100 * rest / seconds:5.1f} %")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--million", action="store_true",
                        help="also fit 1,000,000 units x 66 connections (needs minutes)")
    parser.add_argument("--big", action="store_true",
                        help="also run zu-tav analyze on 10,000,000 lines (needs many minutes "
                             "and about 6 GB of disk in the temporary folder)")
    parser.add_argument("--scale", action="store_true",
                        help="only the scaling run: each step's time and peak memory from "
                             "10^4 to 10^7 lines and from 6 to 1,000 codes, with log-log slopes")
    args = parser.parse_args()
    threads.print_blas()
    if args.scale:
        import bench_scale  # noqa: PLC0415 - the scaling run has a module of its own

        bench_scale.main([])
        return

    print(threads.header())
    # Ours and the floors in processes of their own: two BLAS libraries in one process
    # (NumPy's and the extension's) keep each other's threads waiting.
    fit = threads.both(lambda limit: in_own_process(_corpus_fit, blas_threads=limit))
    floor = both_in_own_process(_corpus_numpy, "numpy_s")
    any_fit = next(iter(fit.values()))
    label = f"fit {any_fit['units']} units x {any_fit['connections']} (floor: NumPy form)"
    threads.ratio_row(label, {k: v["fit_s"] for k, v in fit.items()}, floor, 1.5)
    memory_floor = 10 * any_fit["table_mib"] + 64
    threads.ratio_row("fit peak extra resident MiB (floor: 10x table + 64 MiB)",
                      {k: v["peak_mib"] for k, v in fit.items()},
                      {k: memory_floor for k in fit}, 1, "MiB")
    sizes = [(50_000, 3)] + ([(1_000_000, 1)] if args.million else [])
    for n_units, repeats in sizes:
        large = threads.both(lambda limit: in_own_process(_large_fit, n_units, repeats,
                                                          blas_threads=limit))
        svd = both_in_own_process(_large_svd, "svd_s", n_units, repeats)
        threads.ratio_row(f"fit {n_units} units x 66 (floor: NumPy SVD)",
                          {k: v["fit_s"] for k, v in large.items()}, svd, 20)
        if n_units == 1_000_000:
            threads.ratio_row("fit 1000000 units: peak resident MiB (floor: 24 GiB)",
                              {k: v["resident_mib"] for k, v in large.items()},
                              {k: 24 * 1024 for k in large}, 1, "MiB")
    permutations = threads.both(lambda limit: in_own_process(_permutations, blas_threads=limit))
    threads.ratio_row("compare_connections 10,000 perm. (floor: one product)",
                      {k: v["ours_s"] for k, v in permutations.items()},
                      {k: v["floor_s"] for k, v in permutations.items()}, 20)
    with tempfile.TemporaryDirectory(prefix="zu-tav-bench-") as temporary:
        folder = Path(temporary)
        rows, steps, seconds = command_line_rows(folder)
        for label, ours, floor, target in rows:
            threads.ratio_row(label, ours, floor, target)
        print("  the steps of zu-tav analyze, corpus (its fastest run, all threads):")
        print_steps(steps, seconds)
        if args.big:
            big = folder / "big.csv"
            start = time.perf_counter()
            codes = _write_corpus(big, 50_000, 200, text=False)
            print(f"  10,000,000 lines written in {time.perf_counter() - start:.0f} s "
                  f"({big.stat().st_size / 2**20:.0f} MiB)")
            for name, limit in threads.SETTINGS:
                seconds, steps = _analyze(folder, big, codes, 1, text=False, blas_threads=limit)
                print(f"  zu-tav analyze, 10,000,000 lines x 12 codes, 100,000 units, {name}: "
                      f"{seconds:.1f} s")
                print_steps(steps, seconds, memory=True)
                peak = max(p for _, _, p, _ in steps)
                print(f"  peak resident {peak:.0f} MiB (limit 24 GiB: "
                      f"{'ok' if peak <= 24 * 1024 else 'OVER'})")


if __name__ == "__main__":
    main()
