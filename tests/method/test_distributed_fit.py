"""The SVD fit on a Dask cluster equals the fit in one process."""

import numpy as np
import pandas as pd
import pytest

import zu_tav

distributed = pytest.importorskip("distributed")

from zu_tav.method.distributed_fit import fit_dask, fits_on_cluster  # noqa: E402


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as local, \
            distributed.Client(local) as connected:
        yield connected


def accumulation(ordered=False, units=1500, codes=6, seed=3):
    """Many units of a few codes: a tall-skinny unit table, cut into several blocks."""
    rng = np.random.default_rng(seed)
    n = 60 * units
    names = [f"K{k}" for k in range(codes)]
    table = pd.DataFrame(rng.integers(0, 2, size=(n, codes)) * (rng.random((n, codes)) < 0.4),
                         columns=names)
    table["talk"] = np.repeat(np.arange(n // 30), 30)
    table["who"] = rng.integers(0, units, size=n)
    table["group"] = np.where(table["who"] % 2 == 0, "a", "b")
    return zu_tav.accumulate(table, units="who", conversation="talk", codes=names,
                             window_back=4, ordered=ordered)


def assert_models_agree(there, here, rtol=1e-10):
    for name in ("line_weights", "column_means", "rotation", "eigenvalues", "points", "nodes",
                 "centroids", "variance"):
        a, b = getattr(there, name), getattr(here, name)
        assert a.index.equals(b.index), name
        if isinstance(a, pd.DataFrame):
            assert list(a.columns) == list(b.columns), name
        scale = np.abs(b.to_numpy()).max()
        np.testing.assert_allclose(a.to_numpy(), b.to_numpy(), rtol=rtol, atol=rtol * scale,
                                   err_msg=name)
    np.testing.assert_allclose(there.kernel_fit.to_numpy(float), here.kernel_fit.to_numpy(float),
                               rtol=1e-9, atol=1e-12)
    assert there.settings == here.settings and there.warnings == here.warnings


@pytest.mark.parametrize("ordered, options", [
    (False, {}),
    (False, {"normalize": False, "center": False}),
    (True, {"conf_level": 0.9}),
])
def test_cluster_fit_equals_the_local_fit(cluster, ordered, options):
    acc = accumulation(ordered=ordered)
    assert fits_on_cluster(acc)
    with distributed.get_task_stream(cluster) as stream:
        there = fit_dask(acc, **options)
    assert stream.data, "nothing ran on the workers"
    here = zu_tav.fit(acc, **options)
    assert_models_agree(there, here)
    # The axes are the principal axes: against NumPy's SVD of the same centred weights.
    centred = here.line_weights.to_numpy() - here.column_means.to_numpy()
    singular = np.linalg.svd(centred, compute_uv=False)
    np.testing.assert_allclose(there.eigenvalues.to_numpy(), singular ** 2 / (len(centred) - 1),
                               rtol=1e-10)


@pytest.mark.parametrize("make, options", [
    (lambda: accumulation(), {"rotation": zu_tav.MeansRotation("group", "a", "b")}),
    (lambda: accumulation(), {"fit_units": {"group": "a"}}),
    (lambda: accumulation(units=8, codes=6), {}),  # 15 connections, 8 units: wide
])
def test_what_is_not_tall_skinny_svd_is_the_local_fit(cluster, make, options):
    acc = make()
    assert not fits_on_cluster(acc, options.get("rotation", "svd"), options.get("fit_units"))
    there, here = fit_dask(acc, **options), zu_tav.fit(acc, **options)
    pd.testing.assert_frame_equal(there.points, here.points, check_exact=True)


def test_refusals_are_those_of_the_local_fit():
    acc = accumulation(units=40)
    with pytest.raises(ValueError, match="conf_level"):
        fit_dask(acc, conf_level=1.5)
    with pytest.raises(TypeError, match="accumulation must be an Accumulation"):
        fit_dask(acc.connection_counts)
