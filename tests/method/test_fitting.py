"""The steps of zu_tav.fit against plain NumPy, and the kernels that read the unit table in place."""

import itertools
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import zu_tav
from zu_tav import _libtav
from zu_tav.method.table import Accumulation, connection_labels


def accumulation_of(counts, codes, ordered):
    index = pd.Index(range(len(counts)), name="unit")
    labels = connection_labels(codes, ordered=ordered) if ordered else connection_labels(codes)
    key = (zu_tav.directed_connection_key(len(codes)) if ordered
           else zu_tav.undirected_connection_key(len(codes)))
    return Accumulation(
        connection_counts=pd.DataFrame(counts, index=index, columns=labels),
        metadata=pd.DataFrame({"group": np.arange(len(counts)) % 2}, index=index), codes=codes,
        ordered=ordered, key=key, units=["unit"], conversation=["talk"],
        conversations=pd.Index([0]), window_back=4, window_forward=0, binary=True)


def numpy_node_weights(lw, codes, ordered):
    """Each connection's value to both of its codes (a self-connection twice), rows scaled to
    absolute sum 1 (at least 0.0001)."""
    n = len(codes)
    pairs = ([(k, j) for j in range(n) for k in range(n)] if ordered
             else [(k, j) for j in range(n) for k in range(j)])
    weights = np.zeros((len(lw), n))
    share = 1.0 if ordered else 0.5
    for c, (k, j) in enumerate(pairs):
        if k == j:
            weights[:, j] += 2.0 * lw[:, c]
        else:
            weights[:, j] += share * lw[:, c]
            weights[:, k] += share * lw[:, c]
    return weights / np.maximum(np.abs(weights).sum(axis=1, keepdims=True), 1e-4)


def close(found, expected):
    """Equal to 1e-12 of the largest magnitude of the expected values."""
    expected = np.asarray(expected, dtype=float)
    np.testing.assert_allclose(np.asarray(found, dtype=float), expected, rtol=1e-12,
                               atol=1e-12 * max(1.0, float(np.abs(expected).max(initial=0))))


CASES = {
    # name: (units, codes, ordered, normalize, center)
    "tall": (300, 5, False, True, True),
    "tall-counts": (300, 5, False, False, True),
    "tall-uncentred": (300, 5, False, True, False),
    "directed": (300, 3, True, True, True),
    "blocks": (9000, 4, False, True, True),  # more rows than a block of the kernels
    "wide": (8, 6, False, True, True),  # more connections than units: the thin route
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_fit_equals_the_numpy_composition_of_its_steps(case):
    n, n_codes, ordered, normalize, center = CASES[case]
    codes = [f"c{j}" for j in range(n_codes)]
    p = n_codes**2 if ordered else n_codes * (n_codes - 1) // 2
    rng = np.random.default_rng(len(case))
    counts = rng.poisson(rng.uniform(0.5, 4.0, p), size=(n, p)).astype(float)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        model = zu_tav.fit(accumulation_of(counts, codes, ordered), normalize=normalize,
                           center=center)

    norms = np.sqrt((counts**2).sum(axis=1, keepdims=True))
    lw = np.where(norms > 0, counts / np.where(norms > 0, norms, 1), 0) if normalize else counts
    means = lw.mean(axis=0) if center else np.zeros(p)
    _, s, vt = np.linalg.svd(lw - means, full_matrices=False)
    rank = int((s > s[0] * max(n, p) * np.finfo(float).eps).sum())
    rotation = vt[:rank].T if p > n else vt.T
    for j in range(rotation.shape[1]):  # the sign rule: the largest loading positive
        if rotation[np.argmax(np.abs(rotation[:, j])), j] < 0:
            rotation[:, j] *= -1
    points = (lw - means) @ rotation
    weights = numpy_node_weights(lw, codes, ordered)
    nodes = np.linalg.lstsq(weights, points, rcond=None)[0]
    close(model.line_weights, lw)
    close(model.column_means, means)
    close(model.eigenvalues, (s[:rotation.shape[1]] ** 2) / (n - 1))
    close(model.rotation, rotation)
    close(model.points, points)
    close(model.variance, points.var(axis=0, ddof=1) / (lw - means).var(axis=0, ddof=1).sum())
    close(model.nodes, nodes)
    close(model.centroids, weights @ nodes)


@pytest.mark.parametrize("directed", [False, True])
def test_in_place_kernels_equal_the_whole_table_kernels(directed):
    rng = np.random.default_rng(3)
    p = 9 if directed else 10
    lw = rng.random((9000, p))  # more than two blocks of rows
    means = lw.mean(axis=0)
    fast, whole = _libtav.tav_svd_centred(lw, means), _libtav.tav_svd(lw - means)
    close(fast["eigenvalues"], whole["eigenvalues"])
    assert fast["column_names"] == whole["column_names"]
    # Axes are the same up to their signs, which the fit fixes afterwards.
    signs = np.sign(np.sum(fast["rotation"] * whole["rotation"], axis=0))
    close(fast["rotation"] * signs, whole["rotation"])

    points = (lw - means) @ whole["rotation"]
    kernel = _libtav.directed_node_positions if directed else _libtav.node_positions
    expected = kernel(lw, points, 4)
    found = _libtav.node_positions_of_rows(lw, points, 4, directed=directed)
    assert set(found) == {"nodes", "centroids"}
    close(found["nodes"], expected["nodes"])
    close(found["centroids"], expected["centroids"])
    assert found["centroids"].flags.c_contiguous and found["centroids"].flags.owndata is False


@pytest.mark.parametrize("call, message", [
    (lambda: _libtav.tav_svd_centred(np.ones((3, 3)), np.ones(3)),
     "tav_svd_centred: the centred decomposition needs more units than columns (3 units, 3 "
     "columns); use tav_svd_thin"),
    (lambda: _libtav.tav_svd_centred(np.ones((5, 3)), np.ones(2)),
     "tav_svd_centred: means has 2 values, the units 3 columns"),
    (lambda: _libtav.tav_svd_centred(np.full((5, 3), np.nan), np.ones(3)),
     "tav_svd_centred: input matrix must not contain NaN or Inf"),
    (lambda: _libtav.node_positions_of_rows(np.ones((5, 3)), np.ones((4, 2)), 2),
     "node_positions: line_weights and points must have the same number of rows "
     "(line_weights 5, points 4)"),
    (lambda: _libtav.node_positions_of_rows(np.ones((5, 3)), np.ones((5, 2)), 3),
     "node_positions: num_dims is 3 but points has only 2 columns"),
    (lambda: _libtav.node_positions_of_rows(np.ones((5, 5)), np.ones((5, 2)), 2, directed=True),
     "directed_node_weights: line_weights has 5 columns, which is not n_codes² for any n_codes"),
])
def test_in_place_kernels_refuse_what_they_cannot_fit(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def pairs_pearson(points, centroids):
    """Per axis, Pearson's r over the unit pairs i < j of the differences, a plain loop."""
    i, j = np.array(list(itertools.combinations(range(len(points)), 2))).T
    return [np.corrcoef(points[i, d] - points[j, d], centroids[i, d] - centroids[j, d])[0, 1]
            for d in range(points.shape[1])]


def test_kernel_fit_is_computed_once_when_first_read(tmp_path):
    rng = np.random.default_rng(8)
    codes = ["a", "b", "c", "d"]
    acc = accumulation_of(rng.poisson(2.0, size=(40, 6)).astype(float), codes, False)
    model = zu_tav.fit(acc, conf_level=0.9)
    # Neither the kernels' values nor the centroids (a unit table) are computed by fit.
    assert model.__dict__.get("_kernel_fit") is None
    assert model.__dict__.get("_centroids") is None
    table = model.kernel_fit
    assert model.kernel_fit is table and model.centroids is model.centroids
    points, centroids = model.points.to_numpy(), model.centroids.to_numpy()
    close(table["pearson"], pairs_pearson(points, centroids))
    kernel = _libtav.tav_correlation(points, centroids, 0.9)
    close(table[["pearson", "pearson_low", "pearson_high"]], kernel)
    spearman = _libtav.pairwise_spearman(points, centroids, seed=0)
    close(table["spearman"], spearman["rho"])
    assert list(model.fit_quality.columns[-7:]) == list(table.columns)

    # With fit_units: over the fitted units, as a fit of them alone gives it.
    chosen = acc.metadata["group"] == 0
    part = zu_tav.fit(acc, fit_units=chosen)
    alone = zu_tav.fit(accumulation_of(acc.connection_counts[chosen].to_numpy(), codes, False))
    close(part.kernel_fit, alone.kernel_fit)
    for name in ("kernel_fit", "centroids"):
        with pytest.raises(AttributeError):
            setattr(model, name, table)  # the model stays frozen

    # A saved model keeps the table it saved; loading does not compute it again.
    loaded = zu_tav.load_model(model.save(tmp_path / "model"))
    assert loaded.__dict__.get("_kernel_fit") is not None
    pd.testing.assert_frame_equal(loaded.kernel_fit, table, check_freq=False)
    pd.testing.assert_frame_equal(loaded.centroids, model.centroids, check_freq=False)


MEMORY_SCRIPT = """
import numpy as np, pandas as pd, zu_tav
from zu_tav.method.table import Accumulation, connection_labels
def acc(n):
    counts = np.random.default_rng(1).poisson(2.0, size=(n, 66)).astype(float)
    index = pd.RangeIndex(n, name="unit")
    codes = [f"c{j:02d}" for j in range(12)]
    return Accumulation(
        connection_counts=pd.DataFrame(counts, index=index, columns=connection_labels(codes)),
        metadata=pd.DataFrame(index=index), codes=codes, ordered=False,
        key=zu_tav.undirected_connection_key(12), units=["unit"], conversation=["talk"],
        conversations=pd.Index([0]), window_back=4, window_forward=0, binary=True)
def status(field):
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(field))
zu_tav.fit(acc(2000))
big = acc(200_000)
open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS")
model = zu_tav.fit(big)
print((status("VmHWM") - before) * 1024 / (200_000 * 66 * 8))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux /proc")
def test_fit_holds_its_outputs_and_little_more():
    # The line weights and points are the model's (2 tables; the centroids wait for their
    # first read), the node weights a fifth of one and the BLAS libraries' buffers about a
    # third (2.7 in all on one thread); a bound of 3.5 tables leaves room for their slack
    # but not for one more copy of the table.
    found = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True,
                           text=True, check=True, timeout=300,
                           env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert float(found.stdout.strip()) < 3.5
