"""A whole analysis of coded files on a Dask cluster gives the p values of one process."""

import numpy as np
import pandas as pd
import pytest

import zu_tav

distributed = pytest.importorskip("distributed")
pytest.importorskip("dask.dataframe")

from zu_tav.method.distributed import read_coded  # noqa: E402


def coded_lines(n_lines, seed=2):
    """Conversations of 500 lines, ten to a team of four speakers; treated teams' speakers
    use codes A and B more, so that the groups differ on one axis and not on the others."""
    rng = np.random.default_rng(seed)
    conversation = np.repeat(np.arange(n_lines // 500), 500)
    speaker = conversation // 10 * 4 + rng.integers(0, 4, size=n_lines)
    treated = speaker // 4 % 2 == 0
    rates = np.where(treated[:, None], [0.3, 0.3, 0.2, 0.2, 0.1], [0.2, 0.2, 0.3, 0.2, 0.1])
    table = pd.DataFrame((rng.random((n_lines, 5)) < rates).astype(np.int8), columns=list("ABCDE"))
    table["conversation"] = conversation
    table["speaker"] = speaker
    table["condition"] = np.where(treated, "treatment", "control")
    return table


SETTINGS = dict(units=("speaker",), conversation=("conversation",), codes=tuple("ABCDE"),
                window=4, compare=("condition", "treatment", "control"), rotation="svd",
                permutations=2000, sensitivity="none", seed=3)


@pytest.mark.parametrize("n_lines", [10**6, 5 * 10**6])
def test_p_values_on_a_cluster_equal_those_of_one_process(tmp_path, n_lines):
    table = coded_lines(n_lines)
    # Four files of whole conversations: accumulated without a shuffle.
    for k, part in enumerate(np.array_split(np.arange(n_lines // 500), 4)):
        table[table["conversation"].isin(part)].to_parquet(tmp_path / f"part-{k}.parquet",
                                                           index=False)
    here = zu_tav.Analysis(**SETTINGS).run(table)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as local, \
            distributed.Client(local) as connected, \
            distributed.get_task_stream(connected) as stream:
        there = zu_tav.Analysis(**SETTINGS).run(read_coded(tmp_path, dask=True))
    names = {str(entry["key"]) for entry in stream.data}
    assert not any("shuffle" in name for name in names)
    assert any("qr-" in name for name in names), "the fit did not run on the workers"
    assert any("count_range" in name for name in names), "the permutations did not either"

    assert np.allclose(there.model.points, here.model.points, rtol=1e-10, atol=1e-12)
    for name in ("comparison", "connections"):
        a, b = getattr(there, name).table, getattr(here, name).table
        p_columns = [c for c in a.columns if c.endswith(("_p", "p_value", "q_value"))]
        assert p_columns
        pd.testing.assert_frame_equal(a[p_columns], b[p_columns], check_exact=True)
        numbers = a.select_dtypes("number").columns.difference(p_columns)
        pd.testing.assert_frame_equal(a[numbers], b[numbers], rtol=1e-9, atol=1e-12)
    # The headline difference is found, and the axes without it are not called different.
    p = here.comparison.table["permutation_p"]
    assert p.iloc[0] < 1e-3 and (p.iloc[1:] > 0.01).all()
