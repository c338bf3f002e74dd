"""Times the library's kernels beside plain NumPy forms of the same computations.

Run by hand:  .venv/bin/python benchmarks/run.py [--quick]

For every kernel and size it prints our time, the time of a NumPy implementation written
here, and the floor where one exists (writing the result array once, the BLAS product
the kernel cannot avoid, or for complete_rotation tav_svd of the same data, which it
should cost at most 3 times), with the ratios measured in the same run. Times are the best of
several repeats. The generalized means rotation is compared with scikit-learn's LassoCV on
the same responses, penalty path and folds (benchmarks/bench_gmr.py; full run only).
Each of our times is taken with one BLAS thread and with all; NumPy's forms and the
floors count at the best of either setting.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402

import zu_tav  # noqa: E402

WHOLE = 2**31 - 1


def best_time(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


# ------------------------------------------------------------------ NumPy forms


def numpy_stanza(codes, window_back, window_forward):
    """Undirected stanza accumulation from prefix sums, vectorised over the rows."""
    n, p = codes.shape
    prefix = np.zeros((n + 1, p))
    np.cumsum(codes, axis=0, out=prefix[1:])
    i = np.arange(n)
    s = np.zeros(n, dtype=np.int64) if window_back == WHOLE else np.maximum(0, i - max(window_back, 1) + 1)
    if window_forward == WHOLE:
        e = np.full(n, n - 1)
    else:
        e = np.minimum(n - 1, i + window_forward)
    total = prefix[e + 1] - prefix[s]
    after = prefix[e + 1] - prefix[i + 1]
    h = (e - s) - window_forward
    use_head = (window_back > 1) & (i > 0) & (h > 0)
    head = prefix[s + np.maximum(h, 0)] - prefix[s]
    k, j = np.triu_indices(p, 1)
    order = np.lexsort((k, j))  # column j(j-1)/2 + k
    k, j = k[order], j[order]
    out = total[:, k] * total[:, j]
    out -= np.where(use_head[:, None], head[:, k] * head[:, j], 0.0)
    if window_forward > 0:
        out -= after[:, k] * after[:, j]
    return out


def numpy_correlation_pairwise(points, centroids, conf_level=0.95):
    from scipy.stats import norm

    n = len(points)
    i, j = np.triu_indices(n, 1)
    dp, dc = points[i] - points[j], centroids[i] - centroids[j]
    r = np.array([np.corrcoef(dp[:, d], dc[:, d])[0, 1] for d in range(points.shape[1])])
    z = norm.ppf((1 + conf_level) * 0.5)
    se = 1 / np.sqrt(len(i) - 3)
    return np.column_stack([r, np.tanh(np.arctanh(r) - se * z), np.tanh(np.arctanh(r) + se * z)])


def numpy_correlation_closed_form(points, centroids):
    n = len(points)
    x = points - points.mean(axis=0)
    y = centroids - centroids.mean(axis=0)
    pairs = n * (n - 1) / 2
    w = n - 1 - 2 * np.arange(n, dtype=float)
    mx, my = w @ x / pairs, w @ y / pairs
    sxy = n * np.einsum("ij,ij->j", x, y) - x.sum(0) * y.sum(0)
    sxx = n * np.einsum("ij,ij->j", x, x) - x.sum(0) ** 2
    syy = n * np.einsum("ij,ij->j", y, y) - y.sum(0) ** 2
    return (sxy - pairs * mx * my) / np.sqrt((sxx - pairs * mx**2) * (syy - pairs * my**2))


def undirected_pairs(n_codes):
    """(k, j) of the undirected columns in their order j(j-1)/2 + k."""
    k, j = np.triu_indices(n_codes, 1)
    order = np.lexsort((k, j))
    return k[order], j[order]


def fit_nodes(w, points, num_dims):
    w /= np.maximum(np.abs(w).sum(axis=1), 1e-4)[:, None]
    nodes = np.linalg.solve(w.T @ w, w.T @ points[:, :num_dims])
    return nodes, w @ nodes


def numpy_node_positions_by_connection(line_weights, points, num_dims, n_codes):
    """Node weights as defined: half of every connection's value to each of its codes."""
    k, j = undirected_pairs(n_codes)
    w = np.zeros((len(line_weights), n_codes))
    for c in range(len(k)):
        w[:, k[c]] += line_weights[:, c] / 2
        w[:, j[c]] += line_weights[:, c] / 2
    return fit_nodes(w, points, num_dims)


def numpy_node_positions_by_product(line_weights, points, num_dims, incidence):
    """Node weights as one BLAS product with the connections' incidence matrix."""
    return fit_nodes(line_weights @ incidence, points, num_dims)


def numpy_ccd_window(conversations, max_window, min_overlap):
    p = conversations[0].shape[1]
    out = []
    for lag in range(max_window + 1):
        acc, s, total = np.zeros((p, p)), 0.0, 0.0
        for x in conversations:
            h = len(x) - lag
            if h < min_overlap:
                continue
            a, b = x[lag:], x[: len(x) - lag]
            ma, mb = a.mean(0), b.mean(0)
            k = b.T @ a / h - np.outer(mb, ma)
            va = ((a - ma) ** 2).sum() / (h - 1)
            vb = ((b - mb) ** 2).sum() / (h - 1)
            acc += h * k
            s += h * va * vb
            total += h
        kbar = acc / total
        out.append((kbar**2).sum() - s / total**2)
    return np.array(out)


def numpy_complete_rotation(data, named):
    """Named axes, the principal axes of the deflated data, then an orthonormal complement."""
    n, p = data.shape
    k = named.shape[1]
    deflated = data - (data @ named) @ named.T
    _, s, vt = np.linalg.svd(deflated, full_matrices=False)
    variances = s**2 / max(n - 1, 1)
    placed = int(np.sum(variances > 1e-14 * max(variances.max(initial=0.0),
                                                (data**2).sum() / max(n - 1, 1))))
    placed = min(placed, p - k)
    span = np.hstack([named, vt[:placed].T])
    q = np.linalg.qr(span, mode="complete")[0]
    return np.hstack([span, q[:, span.shape[1]:]])


# ------------------------------------------------------------------ cases


def stanza_cases(quick):
    rng = np.random.default_rng(0)
    sizes = [10_000] if quick else [10_000, 1_000_000]
    for n in sizes:
        codes = (rng.random((n, 12)) < 0.2).astype(float)
        m = 66
        for window_back in (4, WHOLE):
            label = "whole" if window_back == WHOLE else str(window_back)
            yield (
                f"accumulate_stanza {n}x12 back={label}",
                lambda c=codes, w=window_back: zu_tav.accumulate_stanza(c, w, 0, False, False),
                lambda c=codes, w=window_back: numpy_stanza(c, w, 0),
                lambda n=n: np.full((n, m), 1.0),
            )


def correlation_cases(quick):
    rng = np.random.default_rng(1)
    n = 2_000
    points = rng.normal(size=(n, 2))
    centroids = points + rng.normal(scale=0.5, size=(n, 2))
    yield (
        f"tav_correlation {n}x2 (pairwise NumPy)",
        lambda p=points, c=centroids: zu_tav.tav_correlation(p, c),
        lambda p=points, c=centroids: numpy_correlation_pairwise(p, c),
        None,
    )
    n = 100_000 if quick else 1_000_000
    points = rng.normal(size=(n, 2))
    centroids = points + rng.normal(scale=0.5, size=(n, 2))
    yield (
        f"tav_correlation {n}x2 (closed-form NumPy)",
        lambda p=points, c=centroids: zu_tav.tav_correlation(p, c),
        lambda p=points, c=centroids: numpy_correlation_closed_form(p, c),
        lambda p=points: p.copy(),
    )


def node_position_cases(quick):
    rng = np.random.default_rng(2)
    for n_units, n_codes in ([(500, 12)] if quick else [(500, 12), (20_000, 40)]):
        m = n_codes * (n_codes - 1) // 2
        line_weights = rng.poisson(1.0, size=(n_units, m)).astype(float)
        points = rng.normal(size=(n_units, 6))
        k, j = undirected_pairs(n_codes)
        incidence = np.zeros((m, n_codes))
        incidence[np.arange(m), k] = 0.5
        incidence[np.arange(m), j] = 0.5
        w = line_weights @ incidence
        ours = lambda lw=line_weights, p=points: zu_tav.node_positions(lw, p, 6)
        yield (
            f"node_positions {n_units}x{m}, {n_codes} codes (by connection)",
            ours,
            lambda lw=line_weights, p=points, n=n_codes: numpy_node_positions_by_connection(lw, p, 6, n),
            lambda w=w: w.T @ w,
        )
        yield (
            f"node_positions {n_units}x{m}, {n_codes} codes (by product)",
            ours,
            lambda lw=line_weights, p=points, a=incidence: numpy_node_positions_by_product(lw, p, 6, a),
            lambda w=w: w.T @ w,
        )


def ccd_cases(quick):
    rng = np.random.default_rng(3)
    count, rows, cols = (20, 200, 10) if quick else (300, 400, 30)
    conversations = [rng.poisson(0.5, size=(rows, cols)).astype(float) for _ in range(count)]
    stacked = np.vstack(conversations)
    yield (
        f"ccd_window {count} conversations x {rows} lines x {cols} codes",
        lambda: zu_tav.ccd_window(conversations, 20, 10),
        lambda: numpy_ccd_window(conversations, 20, 10),
        lambda: [stacked.T @ stacked for _ in range(21)],
    )


def rotation_cases(quick):
    rng = np.random.default_rng(4)
    for n, p in [(100, 1_000), (1_000, 400)]:
        data = rng.normal(size=(n, p))
        data -= data.mean(axis=0)
        named = np.linalg.qr(rng.normal(size=(p, 2)))[0]
        yield (
            f"complete_rotation {n}x{p}, 2 named (floor: tav_svd)",
            lambda d=data, a=named: zu_tav.complete_rotation(d, a, ["A", "B"]),
            lambda d=data, a=named: numpy_complete_rotation(d, a),
            lambda d=data: zu_tav.tav_svd(d),
        )


def gmr_cases(quick):
    if quick:
        return
    import bench_gmr  # noqa: PLC0415 - the generalized means rotation's own benchmark

    points, model = bench_gmr.make_problem()
    problem = bench_gmr.sklearn_problem(points, model)
    yield (
        f"generalized_means_rotation {bench_gmr.N_UNITS}x{bench_gmr.N_DIMS}, "
        f"{model.shape[1] - 1} covariates (vs LassoCV)",
        lambda: bench_gmr.rotate(points, model),
        lambda: bench_gmr.run_sklearn(*problem),
        None,
    )


CASES = [stanza_cases, correlation_cases, node_position_cases, ccd_cases, rotation_cases,
         gmr_cases]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes only, fewer repeats")
    args = parser.parse_args()
    repeats = 2 if args.quick else 3
    threads.print_blas()

    def timed(fn):
        """fn's best time with one BLAS thread and with all, by setting."""
        def measure(limit):
            with threads.limited(limit):
                return best_time(fn, repeats)
        return threads.both(measure)

    one, every = (label for label, _ in threads.SETTINGS)
    header = (f"{'kernel and size':<58}{'ours 1':>9}{'ours all':>9}{'numpy':>9}{'floor':>9}"
              f"{'/numpy 1':>9}{'/numpy all':>11}{'/floor 1':>9}{'/floor all':>11}")
    print("ours with one BLAS thread and with all; numpy and floor: the best of either setting")
    print(header)
    print("-" * len(header))
    for make_cases in CASES:
        try:
            cases = list(make_cases(args.quick))
        except AttributeError as missing:  # a kernel this build does not have
            print(f"{make_cases.__name__:<58} skipped: {missing}")
            continue
        for name, ours, numpy_form, floor in cases:
            try:
                t_ours = timed(ours)
            except AttributeError as missing:
                print(f"{name:<58} skipped: {missing}")
                continue
            t_numpy = min(timed(numpy_form).values())
            t_floor = min(timed(floor).values()) if floor else float("nan")
            print(
                f"{name:<58}{t_ours[one]:>9.4f}{t_ours[every]:>9.4f}{t_numpy:>9.4f}{t_floor:>9.4f}"
                f"{t_ours[one] / t_numpy:>9.2f}{t_ours[every] / t_numpy:>11.2f}"
                f"{t_ours[one] / t_floor:>9.2f}{t_ours[every] / t_floor:>11.2f}"
            )


if __name__ == "__main__":
    main()
