"""Permutation tests counted on a Dask cluster's workers give the p values of one process."""

import numpy as np
import pytest
from scipy import stats

distributed = pytest.importorskip("distributed")

from zu_tav.stats.design import Design  # noqa: E402
from zu_tav.stats.permutations import permutation_blocks, permutation_plan  # noqa: E402


def layout(n_a, n_b, paired=False):
    if paired:
        return Design(rows_a=np.arange(n_a), rows_b=np.arange(n_a, 2 * n_a), n_a=n_a, n_b=n_a,
                      paired_by="pair")
    return Design(rows_a=np.arange(n_a), rows_b=np.arange(n_a, n_a + n_b), n_a=n_a, n_b=n_b)


@pytest.fixture(scope="module")
def cluster():
    """Two in-process workers; their client is current only inside ``as_current()``."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as local, \
            distributed.Client(local, set_as_default=False) as connected:
        yield connected


def blocks_of(rng, rows, shift):
    values = rng.normal(size=(rows, 7))
    values[: rows // 2] += shift
    # Ties: a column of two values, whose relabelled t often equals the observed one.
    values[:, 0] = np.where(rng.random(rows) < 0.5, 0.0, 1.0)
    return [(values[:, :3], "t"), (values[:, 3:5], "max t"), (values[:, 5:], "norm")]


@pytest.mark.parametrize("n_a, n_b, paired, permutations, seed", [
    (9, 11, False, 2999, 4),    # not a multiple of the 64 drawn at once
    (30, 30, False, 10_000, 0),
    (14, 14, True, 5000, 7),
])
def test_p_values_on_a_cluster_equal_those_of_one_process(cluster, n_a, n_b, paired,
                                                          permutations, seed):
    rng = np.random.default_rng(seed)
    design = layout(n_a, n_b, paired)
    blocks = blocks_of(rng, design.n_test_rows, 0.4)
    plan = permutation_plan(design, permutations, seed)
    assert not plan.exact
    with cluster.as_current(), distributed.get_task_stream(cluster) as stream:
        there = permutation_blocks(blocks, design, plan)
    assert len(stream.data) >= 2, "the permutations were not counted on the workers"
    here = permutation_blocks(blocks, design, plan)
    for a, b in zip(there, here):
        np.testing.assert_array_equal(a, b)
    assert np.isfinite(np.concatenate(here)).all()


def test_cluster_p_values_keep_the_level_under_the_null(cluster):
    """Two groups from one distribution, 150 times, each test its own seed: a p value at or
    below 0.1 in as many runs as a binomial count of rate 0.1 reaches between its 1e-6 and
    1 - 1e-6 quantiles."""
    runs, alpha = 150, 0.1
    data = np.random.default_rng(21).normal(size=(runs, 18, 1))
    design = layout(8, 10)
    with cluster.as_current():
        found = np.array([permutation_blocks([(data[run], "t")], design,
                                             permutation_plan(design, 199, run))[0][0]
                          for run in range(runs)])
    rejected = int((found <= alpha).sum())
    low, high = stats.binom.ppf([1e-6, 1 - 1e-6], runs, alpha)
    assert low <= rejected <= high
