"""Coverage of the fit-quality intervals (fit_quality's r and rho) by simulation.

Run by hand:  .venv/bin/python benchmarks/fit_quality_coverage.py [--studies 2000]
                  [--units 30 48 100] [--jobs 4] [--resamples 1000] [--populations ...]

The intervals are for the correlation in the population with the fitted space held
fixed. Each population here is a pool of units placed into one fitted model (points
from its rotation, centroids from its nodes); its correlations over the whole pool
are the true values (Pearson's r exactly, the pair Spearman rho on two million
random pairs of different units). A study draws ``n`` units of the pool without
replacement and computes the order-free fit with its intervals at 0.95 (seeded by
the study's number). Printed per population, size, axis and correlation: the share
of studies whose interval covers the true value with its binomial standard error,
the shares missed below (the true value under the interval) and above, and the mean
width.

Populations:

- ``poisson``: two latent tendencies over six connections of four codes, Poisson
  counts over 10 to 39 lines (the population of the simulation test); the model is
  fitted on 60 of its units.
- ``heavy``: the same loadings with heavy-tailed tendencies (Student's t, 3 degrees
  of freedom), overdispersed counts (a gamma mixing of shape 2) and 3 to 59 lines,
  so that the units' values are skewed with long tails; fitted on 60 units.
- ``corpus``: speakers of the synthetic corpus (``zu_tav.datasets.synthetic_corpus``,
  5,000 teams of four, both conditions) accumulated over windows of four lines; the
  model is fitted on the first 48 speakers, the other 19,952 are the pool.
"""

import argparse
import multiprocessing
import time
import warnings

import numpy as np
import pandas as pd
from scipy import stats

import zu_tav
from zu_tav.datasets import CODES, synthetic_corpus
from zu_tav.method import fit_quality
from zu_tav.method.table import Accumulation, connection_labels

AXES = 2
POOL = 200_000
TRUTH_PAIRS = 2_000_000
LOADS = np.array([[1.0, 0.2], [0.8, -0.5], [-0.6, 0.9], [0.1, 0.7], [-0.9, -0.3], [0.4, -0.8]])
RATES = np.log([3, 2, 2, 1.5, 1, 2.5])
FOUR_CODES = ["A", "B", "C", "D"]


def poisson_counts(rng, n):
    rate = np.exp(RATES + 0.6 * rng.normal(size=(n, 2)) @ LOADS.T)
    return rng.poisson(rate * rng.integers(10, 40, n)[:, None] / 20).astype(float)


def heavy_counts(rng, n):
    rate = np.exp(RATES + 0.5 * rng.standard_t(3, size=(n, 2)) @ LOADS.T)
    rate = rate * rng.gamma(2.0, 0.5, size=rate.shape)
    return rng.poisson(rate * rng.integers(3, 60, n)[:, None] / 20).astype(float)


def fitted_pool(counts, n_fit):
    """Fit on the first n_fit rows of the counts, project the rest: (points, centroids)."""
    index = pd.Index(range(len(counts)), name="unit")
    acc = Accumulation(
        connection_counts=pd.DataFrame(counts, index=index, columns=connection_labels(FOUR_CODES)),
        metadata=pd.DataFrame(index=index), codes=FOUR_CODES, ordered=False,
        key=zu_tav.undirected_connection_key(len(FOUR_CODES)), units=["unit"],
        conversation=["talk"], conversations=pd.Index([0]), window_back=4, window_forward=0,
        binary=True)
    return model_pool(acc, list(range(n_fit)))


def model_pool(acc, fit_labels):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        model = zu_tav.fit(acc, fit_units=fit_labels)
    pool = model.projected.to_numpy(dtype=bool)
    points = model.points.to_numpy()[pool, :AXES]
    centroids = model.centroids.to_numpy()[pool, :AXES]
    keep = np.isfinite(points).all(axis=1) & np.isfinite(centroids).all(axis=1)
    return np.ascontiguousarray(points[keep]), np.ascontiguousarray(centroids[keep])


def population(name):
    rng = np.random.default_rng(11)
    if name == "poisson":
        return fitted_pool(np.vstack([poisson_counts(rng, 60), poisson_counts(rng, POOL)]), 60)
    if name == "heavy":
        return fitted_pool(np.vstack([heavy_counts(rng, 60), heavy_counts(rng, POOL)]), 60)
    if name == "corpus":
        table = synthetic_corpus(n_teams=5000, text=False, seed=11)
        acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=CODES)
        return model_pool(acc, list(acc.connection_counts.index[:48]))
    raise ValueError(f"unknown population {name!r}")


def truth(points, centroids):
    """Pearson's r over the pool, and the pair Spearman rho on random pairs in both orders."""
    rng = np.random.default_rng(0)
    n = len(points)
    i = rng.integers(0, n, TRUTH_PAIRS)
    j = (i + 1 + rng.integers(0, n - 1, TRUTH_PAIRS)) % n
    r = [np.corrcoef(points[:, d], centroids[:, d])[0, 1] for d in range(AXES)]
    rho = []
    for d in range(AXES):
        dp, dc = points[i, d] - points[j, d], centroids[i, d] - centroids[j, d]
        rho.append(stats.spearmanr(np.r_[dp, -dp], np.r_[dc, -dc]).statistic)
    return np.array(r), np.array(rho)


_POOL = {}


def one_study(task):
    name, n, study, resamples = task
    points, centroids = _POOL[name]
    rng = np.random.default_rng([n, study])
    rows = rng.choice(len(points), n, replace=False)
    found = fit_quality.order_free_fit(points[rows], centroids[rows], 0.95, resamples, study)
    return name, n, np.array([[found["r_low"], found["r_high"]],
                              [found["rho_low"], found["rho_high"]]])  # stat x bound x axis


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--studies", type=int, default=2000)
    parser.add_argument("--units", type=int, nargs="+", default=[30, 48, 100])
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--resamples", type=int, default=fit_quality.FIT_RESAMPLES)
    parser.add_argument("--populations", nargs="+", default=["poisson", "heavy", "corpus"])
    args = parser.parse_args()
    truths = {}
    for name in args.populations:
        _POOL[name] = population(name)
        truths[name] = truth(*_POOL[name])
        print(f"{name}: pool of {len(_POOL[name][0]):,} units; true r "
              f"{np.round(truths[name][0], 4).tolist()}, true rho {np.round(truths[name][1], 4).tolist()}")
    tasks = [(name, n, study, args.resamples) for name in args.populations for n in args.units
             for study in range(args.studies)]
    start = time.perf_counter()
    bounds = {}
    with multiprocessing.get_context("fork").Pool(args.jobs) as workers:
        for name, n, found in workers.imap_unordered(one_study, tasks, chunksize=20):
            bounds.setdefault((name, n), []).append(found)
    print(f"{len(tasks):,} studies in {time.perf_counter() - start:.0f} s; "
          f"{args.resamples} resamples each, intervals at 0.95")
    print(f"{'population':<10} {'units':>5} {'axis':>4} {'stat':>4} {'coverage':>9} {'(se)':>7} "
          f"{'low miss':>8} {'high miss':>9} {'width':>7}")
    for name in args.populations:
        for n in args.units:
            found = np.array(bounds[name, n])  # study x stat x bound x axis
            for d in range(AXES):
                for s, stat in enumerate(("r", "rho")):
                    true = truths[name][s][d]
                    low, high = found[:, s, 0, d], found[:, s, 1, d]
                    cover = np.mean((low <= true) & (true <= high))
                    se = np.sqrt(cover * (1 - cover) / len(found))
                    print(f"{name:<10} {n:>5} {d + 1:>4} {stat:>4} {cover:>9.3f} ({se:.3f}) "
                          f"{np.mean(true < low):>8.3f} {np.mean(true > high):>9.3f} "
                          f"{np.nanmean(high - low):>7.3f}")


if __name__ == "__main__":
    main()
