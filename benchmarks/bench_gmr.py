"""Time the generalized means rotation with covariates against scikit-learn's LassoCV.

The problem: 5,000 units in 60 dimensions, a continuous target and 200 covariates, 50
continuous and 150 dummy-coded (three factors of 51 levels, one level each as
reference), a path of 50 penalties and 5 folds.

The rotation runs one cross-validated Lasso for all 60 point dimensions at once, the
target column unpenalized. LassoCV is given the same problem: the standardized
covariates and centred points with the target partialled out (no intercept, as the
design is already centred), the same 50 penalties and the same folds (by position),
one fit per point dimension. Its time covers the 60 LassoCV fits only; the rotation's
covers the whole call (SVDs and completion included).

Run by hand: ``.venv/bin/python benchmarks/bench_gmr.py [--repeat N]``.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np
from sklearn.linear_model import LassoCV

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402

import zu_tav  # noqa: E402

N_UNITS, N_DIMS, N_CONT, N_FACTORS, N_LEVELS = 5000, 60, 50, 3, 51
N_LAMBDA, K_FOLDS, LASSO_EPS = 50, 5, 0.01


def make_problem(seed=1):
    rng = np.random.default_rng(seed)
    target = rng.standard_normal(N_UNITS)
    cont = rng.standard_normal((N_UNITS, N_CONT))
    dummies = np.zeros((N_UNITS, N_FACTORS * (N_LEVELS - 1)))
    for f in range(N_FACTORS):
        level = rng.integers(0, N_LEVELS, N_UNITS)
        coded = level < N_LEVELS - 1
        dummies[np.flatnonzero(coded), f * (N_LEVELS - 1) + level[coded]] = 1.0
    model = np.column_stack([target, cont, dummies])
    coef = rng.standard_normal((model.shape[1], N_DIMS))
    coef[1:] *= rng.random((model.shape[1] - 1, N_DIMS)) < 0.1
    points = 0.1 * model @ coef + rng.standard_normal((N_UNITS, N_DIMS))
    return points, model


def rotate(points, model):
    empty = np.zeros((0, 0))
    return zu_tav.generalized_means_rotation(
        points, model, model[:, 0].copy(), [0], False, 0, [], False, empty, np.zeros(0), [],
        False, 0, n_lambda=N_LAMBDA, k_folds=K_FOLDS, lasso_eps=LASSO_EPS)


def sklearn_problem(points, model):
    """The rotation's standardized design, centred responses, penalty path and folds."""
    n = len(points)
    z = (model - model.mean(axis=0)) / model.std(axis=0, ddof=1)
    y = points - points.mean(axis=0)
    lambda_max = np.abs(z[:, 1:].T @ y).max() / n
    alphas = np.exp(np.linspace(np.log(lambda_max), np.log(LASSO_EPS * lambda_max), N_LAMBDA))
    # The unpenalized target column partialled out of covariates and responses.
    t = z[:, :1]
    covariates = z[:, 1:] - t @ (t.T @ z[:, 1:]) / (t.T @ t)
    responses = y - t @ (t.T @ y) / (t.T @ t)
    rows = np.arange(n)
    folds = [(rows[rows % K_FOLDS != f], rows[rows % K_FOLDS == f]) for f in range(K_FOLDS)]
    return covariates, responses, alphas, folds


def run_sklearn(covariates, responses, alphas, folds):
    for k in range(responses.shape[1]):
        LassoCV(alphas=alphas, cv=folds, fit_intercept=False).fit(covariates, responses[:, k])


def best_time(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per timing; the best counts")
    args = parser.parse_args()

    threads.print_blas()
    points, model = make_problem()
    problem = sklearn_problem(points, model)

    def timed(fn):
        def measure(limit):
            with threads.limited(limit):
                return best_time(fn, args.repeat)
        return threads.both(measure)

    ours = timed(lambda: rotate(points, model))
    theirs = timed(lambda: run_sklearn(*problem))
    print(f"generalized_means_rotation, {N_UNITS} units x {N_DIMS} dims, "
          f"{model.shape[1] - 1} covariates, {N_LAMBDA} penalties, {K_FOLDS} folds")
    print(threads.header())
    threads.ratio_row(f"rotation with covariates (floor: LassoCV x {N_DIMS} responses)", ours,
                      theirs)


if __name__ == "__main__":
    main()
