"""The report's three pictures saved by ``zu_tav.save_figure`` beside Matplotlib's own saving.

    .venv/bin/python benchmarks/bench_pictures.py

On the corpus of ``bench_pipeline.py`` (2,310 units, 12 codes, 66 connections, an SVD
model and its group tests), each picture of the report (points, network, difference) is
drawn as the report draws it and written as SVG and a 200 dpi PNG, in a fresh process
(Matplotlib's import, its first fonts and all, as in ``zu-tav analyze``, where the group
tests have loaded the statistics module before). The floor is
the same figures written by two plain ``savefig`` calls, SVG then PNG, each of which
lays the figure out again and draws it once without output first (target: at most 1x).
Times are wall-clock seconds, the best of three processes; the rows are the whole
drawing (import included) and each picture.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

DRAW_SCRIPT = """
import importlib, json, pickle, sys, time
from pathlib import Path
model, tests = pickle.loads(Path(sys.argv[1]).read_bytes())
out, plain = Path(sys.argv[2]), sys.argv[3] == "plain"
importlib.import_module("zu_tav.stats")   # loaded by the group tests before the pictures
times = {}
start = time.perf_counter()
import zu_tav
report = importlib.import_module("zu_tav.report")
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


def best_of(model, out, how, repeats=3):
    best = None
    for _ in range(repeats):
        result = subprocess.run([sys.executable, "-c", DRAW_SCRIPT, str(model), str(out), how],
                                check=True, capture_output=True, text=True, timeout=600)
        times = json.loads(result.stdout)
        best = times if best is None else {k: min(v, best[k]) for k, v in times.items()}
    return best


def main():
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
        # alternate, so that both see the same load
        results = {"ours": None, "plain": None}
        for _ in range(3):
            for how, out in (("ours", ours), ("plain", plain)):
                times = best_of(model, out, how, repeats=1)
                old = results[how]
                results[how] = times if old is None else {k: min(v, old[k]) for k, v in times.items()}
        print(f"{'figure':<46} {'ours':>8} {'floor':>8} {'':>3} {'ratio':>7} {'target':>7}")
        for key, label in (("drawing", "the three pictures, import included"),
                           ("import", "  importing Matplotlib"),
                           ("points", "  points (2,310 points, 12 nodes)"),
                           ("network", "  network"),
                           ("difference", "  difference (three panes)")):
            a, b = results["ours"][key], results["plain"][key]
            target = "<= 1" if key != "import" else ""
            verdict = ("ok" if a <= b else "OVER") if target else ""
            print(f"{label:<46} {a:>8.3f} {b:>8.3f} {'s':>3} {a / b:>7.2f} {target:>7} {verdict}")


if __name__ == "__main__":
    main()
