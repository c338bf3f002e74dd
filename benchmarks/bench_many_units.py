"""The points picture and the exploration of many units beside the same of 20,000 (run by hand).

    .venv/bin/python benchmarks/bench_many_units.py

Models of 50,000 and 1,000,000 units (two units in each conversation of four lines, 3 codes,
two groups, one a tenth of the units). Above ``MAX_DRAWN_UNITS`` (20,000) the points picture
draws a seeded sample of 20,000, so its PNG's size stays that of a model of 20,000 units
and its time near it, its floor here (target: at most 2x: the groups' means and intervals
are still over every unit, which a million units make a tenth of a second); the exploration embeds 5,000
(``MAX_UNITS``) whatever the count, so its section's size stays that of 5,000 units. Also
printed: each file's size. Times are wall-clock seconds, the best of three.
"""

import io
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402


def model_of(n_units: int):
    import zu_tav

    rng = np.random.default_rng(0)
    n_lines = 2 * n_units
    table = pd.DataFrame((rng.random((n_lines, 3)) < 0.5).astype(np.int8), columns=["a", "b", "c"])
    table["talk"] = np.arange(n_lines) // 4
    table["who"] = table["talk"] * 2 + np.arange(n_lines) % 2
    table["side"] = np.where(table["talk"] % 10 == 0, "few", "many")
    acc = zu_tav.accumulate(table, units="who", conversation="talk", codes=["a", "b", "c"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zu_tav.fit(acc)


def best(call, repeat=3):
    times, out = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - start)
    return min(times), out


def picture(model):
    import matplotlib

    matplotlib.use("Agg")
    import zu_tav
    from matplotlib.figure import Figure

    figure = Figure(figsize=(6, 5))
    zu_tav.plot_points(model, color_by="side", ax=figure.add_subplot())
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=200)
    return buffer.tell()


def page(model):
    from zu_tav.reporting.explore import explore_html

    return len(explore_html(model, by="side", a="few", b="many", n_excerpts=0).encode("utf-8"))


def main():
    threads.print_blas()
    floor = model_of(20_000)
    floor_png, png_size = best(lambda: picture(floor))
    floor_page, page_size = best(lambda: page(floor))
    print(f"floor, 20,000 units: picture {floor_png:.3f} s ({png_size:,} bytes of PNG), "
          f"exploration {floor_page:.3f} s ({page_size:,} bytes)")
    print()
    print(f"{'figure':<44}{'ours':>9}{'floor':>9}   ratio  target   size")
    for n_units in (50_000, 1_000_000):
        model = model_of(n_units)
        t_png, size = best(lambda: picture(model))
        print(f"{f'points picture, {n_units:,} units':<44}{t_png:9.3f}{floor_png:9.3f}"
              f"   {t_png / floor_png:5.2f}    <= 2   {size:,} bytes")
        t_page, size = best(lambda: page(model))
        print(f"{f'exploration, {n_units:,} units':<44}{t_page:9.3f}{floor_page:9.3f}"
              f"   {t_page / floor_page:5.2f}           {size:,} bytes")


if __name__ == "__main__":
    main()
