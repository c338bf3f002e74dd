"""The report's three pictures saved by ``zu_tav.save_figure`` beside Matplotlib's own saving.

    .venv/bin/python benchmarks/bench_pictures.py

On the corpus of ``bench_pipeline.py`` (2,310 units, 12 codes, 66 connections, an SVD
model and its group tests), each picture of the report (points, network, difference) is
drawn as the report draws it and written as SVG and a 200 dpi PNG, in a fresh process
(Matplotlib's import, its first fonts and all, as in ``zu-tav analyze``, where the group
tests have loaded the statistics module before). The floor is
the same figures written by two plain ``savefig`` calls, SVG then PNG, each of which
lays the figure out again and draws it once without output first (target: at most 1x).
Times are wall-clock seconds, the best of three processes, each side with one BLAS
thread and with all, against the best floor of either; the rows are the whole drawing
(import included) and each picture.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402

HERE = Path(__file__).resolve().parent

DRAW_SCRIPT = """
import importlib, json, pickle, sys, time
from pathlib import Path
model, tests = pickle.loads(Path(sys.argv[1]).read_bytes())
out, plain = Path(sys.argv[2]), sys.argv[3] == "plain"
importlib.import_module("zu_tav.stats.connections")   # loaded by the group tests before the pictures
times = {}
start = time.perf_counter()
import zu_tav
report = importlib.import_module("zu_tav.reporting.write")
figure_module = importlib.import_module("matplotlib.figure")
times["import"] = time.perf_counter() - start


def difference():
    figure = report._new_figure((15, 5.4))
    zu_tav.plot_comparison(model, "condition", "treatment", "control", tests=tests, alpha=0.05,
                           axs=figure.subplots(1, 3))
    return figure


pictures = {
    "points": lambda: report._draw(zu_tav.plot_space, model, color_by="condition",
                                   order=["treatment", "control"]),
    "network": lambda: report._draw(zu_tav.plot_network, model),
    "difference": difference,
}
for name, make in pictures.items():
    begin = time.perf_counter()
    figure = make()
    if plain:
        figure.savefig(out / f"{name}.svg", format="svg")
        figure.savefig(out / f"{name}.png", format="png", dpi=200)
    else:
        zu_tav.save_figure(figure, out / name, dpi=200)
    times[name] = time.perf_counter() - begin
times["drawing"] = time.perf_counter() - start
print(json.dumps(times))
"""

MODEL_SCRIPT = """
import pickle, sys
sys.path.insert(0, sys.argv[2])
import bench_pipeline
import zu_tav
table, codes = bench_pipeline.corpus()
model = zu_tav.fit(zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=codes))
tests = zu_tav.compare_connections(model, "condition", "treatment", "control", seed=0)
with open(sys.argv[1], "wb") as out:
    pickle.dump((model, tests), out)
"""


def best_of(model, out, how, repeats=3, blas_threads=None):
    best = None
    for _ in range(repeats):
        result = subprocess.run([sys.executable, "-c", DRAW_SCRIPT, str(model), str(out), how],
                                check=True, capture_output=True, text=True, timeout=600,
                                env=threads.environment(blas_threads))
        times = json.loads(result.stdout)
        best = times if best is None else {k: min(v, best[k]) for k, v in times.items()}
    return best


def main():
    threads.print_blas()
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        model = folder / "model.pickle"
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", MODEL_SCRIPT, str(model), str(HERE)], check=True,
                       timeout=600, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
        print(f"model and tests in {time.perf_counter() - start:.1f} s")
        ours, plain = folder / "ours", folder / "plain"
        ours.mkdir()
        plain.mkdir()
        # alternate, so that both see the same load; each with one BLAS thread and with all
        results = {(how, name): None for how in ("ours", "plain") for name, _ in threads.SETTINGS}
        for _ in range(3):
            for name, limit in threads.SETTINGS:
                for how, out in (("ours", ours), ("plain", plain)):
                    times = best_of(model, out, how, repeats=1, blas_threads=limit)
                    old = results[how, name]
                    results[how, name] = times if old is None else {
                        k: min(v, old[k]) for k, v in times.items()}
        print("ratios against the best plain Matplotlib time of either thread setting")
        print(threads.header(46))
        for key, label in (("drawing", "the three pictures, import included"),
                           ("import", "  importing Matplotlib"),
                           ("points", "  points (2,310 points, 12 nodes)"),
                           ("network", "  network"),
                           ("difference", "  difference (three panes)")):
            mine = {name: results["ours", name][key] for name, _ in threads.SETTINGS}
            floor = {name: results["plain", name][key] for name, _ in threads.SETTINGS}
            threads.ratio_row(label, mine, floor, 1 if key != "import" else None, width=46)

if __name__ == "__main__":
    main()
