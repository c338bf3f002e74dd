"""The calibration suite's quick run: every valid test keeps its level on null studies of its design.

Each design's null studies are seeded, so the counts are fixed; the bounds come from the
binomial distribution around the target band [0.03, 0.07], wide enough that a valid test
cannot fail them by chance (1 in 10,000 at the band's edges) and narrow enough that the naive
analyses the designs break are told apart.
"""

import functools
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))
import calibration  # noqa: E402

STUDIES = 200
PERMUTATIONS = 99


@functools.lru_cache(maxsize=None)
def null_studies(design):
    return calibration.run_design(design, False, STUDIES, permutations=PERMUTATIONS, seed=0,
                                  jobs=2)


@pytest.mark.parametrize("design", list(calibration.DESIGNS))
def test_valid_tests_keep_the_level_and_naive_ones_that_the_design_breaks_do_not(design):
    p_values = null_studies(design)
    low = stats.binom.ppf(1e-4, STUDIES, calibration.TARGET[0])
    high = stats.binom.ppf(1 - 1e-4, STUDIES, calibration.TARGET[1])
    checked = []
    for test in p_values.columns:
        p = p_values[test].to_numpy(dtype=float)
        assert np.isfinite(p).all(), test
        rejections = int(np.sum(p <= calibration.ALPHA))
        if calibration.valid(design, test):
            assert low <= rejections <= high, (test, rejections, low, high)
            checked.append(test)
        elif calibration.invalid(design, test):
            assert rejections > high, (test, rejections, high)
    assert checked, "no valid test ran on " + design


def test_clustered_design_tests_the_clusters_once_cluster_by_exists():
    skipped = calibration.skipped_rows("clustered", calibration.features())
    if skipped:
        pytest.skip(skipped[0])
    assert any("(cluster_by)" in test and calibration.valid("clustered", test)
               for test in null_studies("clustered").columns)
