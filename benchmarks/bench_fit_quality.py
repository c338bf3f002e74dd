"""The order-free fit quality (fit_quality's r and rho with bootstrap intervals), timed.

Run by hand:  .venv/bin/python benchmarks/bench_fit_quality.py [--units 48 500 2310]

For each size, units with six codes (15 connections, so 15 axes) are fitted with the
SVD rotation and the first read of ``model.fit_quality`` is timed: 1,000 resamples of
the bootstrap over units for both correlations on every axis, and the jackknife
over units behind rho's BCa interval (a row per unit up to 200 units, else 200
rows of left-out groups). Up to 447 units the rank correlation uses every unit
pair; above, a seeded sample of 50,000 pairs. The
kernel's part (pair_spearman_resamples, on up to four threads) is timed alone too,
beside the same ranking done by a fresh sort per resample (scipy.stats.rankdata on
the pairs and their mirrors), which the kernel's one sort per axis replaces; the
ratio is printed beside its floor.
"""

import argparse
import time
import warnings

import numpy as np
import pandas as pd
from scipy import stats

import zu_tav
from zu_tav import kernels
from zu_tav.method import fit_quality
from zu_tav.method.table import Accumulation, connection_labels

CODES = [f"c{j}" for j in range(6)]
#: The kernel must beat a fresh sort per resample at least this many times.
FLOOR = 5.0


def accumulation(n, seed=0):
    rng = np.random.default_rng(seed)
    k = len(connection_labels(CODES))
    counts = rng.poisson(np.exp(rng.normal(size=(n, 2)) @ rng.normal(size=(2, k)) * 0.5) * 2)
    index = pd.Index(range(n), name="unit")
    return Accumulation(
        connection_counts=pd.DataFrame(counts.astype(float), index=index,
                                       columns=connection_labels(CODES)),
        metadata=pd.DataFrame(index=index), codes=CODES, ordered=False,
        key=zu_tav.undirected_connection_key(len(CODES)), units=["unit"], conversation=["talk"],
        conversations=pd.Index([0]), window_back=4, window_forward=0, binary=True)


def fresh_sorts(x, y, first, second, weights):
    """One resample's rho per axis by ranking the weighted pairs and their mirrors anew."""
    w = weights[first] * weights[second]
    keep = w > 0
    out = []
    for d in range(x.shape[1]):
        dp = x[first[keep], d] - x[second[keep], d]
        dc = y[first[keep], d] - y[second[keep], d]
        ww = np.r_[w[keep], w[keep]]
        rp = stats.rankdata(np.repeat(np.r_[dp, -dp], ww.astype(int)))
        rc = stats.rankdata(np.repeat(np.r_[dc, -dc], ww.astype(int)))
        out.append(np.corrcoef(rp, rc)[0, 1])
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, nargs="+", default=[48, 500, 2310])
    args = parser.parse_args()
    for n in args.units:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            model = zu_tav.fit(accumulation(n))
        start = time.perf_counter()
        quality = model.fit_quality
        total = time.perf_counter() - start
        x, y = model.points.to_numpy(), model.centroids.to_numpy()
        pairs = int(quality["rho_pairs"].iloc[0])
        if n * (n - 1) // 2 <= fit_quality.EXACT_SPEARMAN_PAIRS:
            first, second = np.triu_indices(n, 1)
        else:
            rng = np.random.default_rng(0)
            first = rng.integers(0, n, pairs)
            second = (first + 1 + rng.integers(0, n - 1, pairs)) % n
        first, second = first.astype(np.int64), second.astype(np.int64)
        weights = np.random.default_rng(1).multinomial(n, np.full(n, 1 / n), size=20).astype(float)
        start = time.perf_counter()
        kernels.pair_spearman_resamples(x, y, first, second, weights)
        kernel = (time.perf_counter() - start) / len(weights)
        start = time.perf_counter()
        for w in weights[:3]:
            fresh_sorts(x, y, first, second, w)
        fresh = (time.perf_counter() - start) / 3
        print(f"{n:>6} units, {x.shape[1]} axes, {pairs:>7,} pairs: fit_quality {total:6.2f} s "
              f"(1,000 resamples); per resample: kernel {1e3 * kernel:7.2f} ms, fresh sort "
              f"{1e3 * fresh:8.2f} ms, ratio {fresh / kernel:6.1f} (floor {FLOOR})")


if __name__ == "__main__":
    main()
