"""The studentized permutation kernels: permuted_t and relabelled_t against SciPy's t statistics
on the very relabellings permuted_differences draws."""

import numpy as np
import pytest
from scipy import stats

from zu_tav import kernels


def drawn_groups(n, n_a, seed, count, paired=False, first=0):
    """The relabellings permuted_differences draws, read back from an identity matrix: row i,
    column r is positive when permutation first + i puts row r in group a (or keeps its sign)."""
    return kernels.permuted_differences(np.eye(n), n_a, seed=seed, first=first, count=count,
                                        paired=paired) > 0


@pytest.mark.parametrize("n, n_a, spreads", [
    (9, 4, [1.0, 5.0, 0.1]),      # group a the smaller
    (10, 7, [2.0, 0.5, 3.0]),     # group a the larger: the kernels draw group b
    (52, 13, [1.0, 1e3, 1e-3]),   # unequal sizes, columns of very different scale
])
def test_permuted_t_is_welch_t_of_the_drawn_relabellings(n, n_a, spreads):
    values = np.random.default_rng(n).normal(size=(n, len(spreads))) * spreads + 7.0
    t = kernels.permuted_t(values, n_a, seed=3, count=150)
    for i, in_a in enumerate(drawn_groups(n, n_a, 3, 150)):
        assert in_a.sum() == n_a
        expected = stats.ttest_ind(values[in_a], values[~in_a], equal_var=False).statistic
        np.testing.assert_allclose(t[i], expected, rtol=1e-9, atol=1e-9)


def test_paired_permuted_t_is_the_t_of_the_sign_flipped_differences():
    differences = np.random.default_rng(1).normal(0.3, 1.0, size=(11, 2))
    t = kernels.permuted_t(differences, 0, seed=5, count=130, paired=True)
    for i, kept in enumerate(drawn_groups(11, 0, 5, 130, paired=True)):
        signs = np.where(kept, 1.0, -1.0)[:, None]
        np.testing.assert_allclose(t[i], stats.ttest_1samp(signs * differences, 0).statistic,
                                   rtol=1e-9)


@pytest.mark.parametrize("n, n_a, count, paired", [
    (12, 5, 300, False),
    (70_000, 30_000, 130, False),   # more rows than one product takes at once
    (20, 0, 200, True),
])
def test_chunks_give_the_draws_of_one_call(n, n_a, count, paired):
    values = np.random.default_rng(2).normal(size=(n, 2))
    whole = kernels.permuted_t(values, n_a, seed=9, count=count, paired=paired)
    tail = kernels.permuted_t(values, n_a, seed=9, first=count - 70, count=70, paired=paired)
    np.testing.assert_allclose(tail, whole[-70:], rtol=1e-12, atol=1e-12)


def test_relabelled_t_takes_the_given_relabellings():
    rng = np.random.default_rng(4)
    values = rng.normal(size=(8, 3))
    labels = np.array([[1, 1, 0, 0, 1, 0, 0, 0], [0, 0, 0, 1, 1, 1, 1, 1],
                       [1, 0, 1, 0, 1, 0, 1, 0]], dtype=float).T
    got = kernels.relabelled_t(values, labels)
    for j in range(3):
        in_a = labels[:, j] == 1
        np.testing.assert_allclose(
            got[j], stats.ttest_ind(values[in_a], values[~in_a], equal_var=False).statistic,
            rtol=1e-10)
    signs = np.where(rng.random((8, 4)) < 0.5, -1.0, 1.0)
    paired = kernels.relabelled_t(values, signs, paired=True)
    for j in range(4):
        np.testing.assert_allclose(paired[j], stats.ttest_1samp(signs[:, [j]] * values, 0).statistic,
                                   rtol=1e-10)


def test_relabellings_without_spread_give_zero_or_infinity():
    values = np.array([[1.0, 2.0], [1.0, 2.0], [1.0, 5.0], [1.0, 5.0]])
    labels = np.array([[1.0, 1.0, 0.0, 0.0]]).T
    t = kernels.relabelled_t(values, labels)
    assert t[0, 0] == 0.0 and t[0, 1] == -np.inf
    assert np.all(kernels.permuted_t(values, 2, count=20)[:, 0] == 0.0)


@pytest.mark.parametrize("call, message", [
    (lambda: kernels.permuted_t(np.ones((5, 1)), 1), "permuted_t: n_a must be in [2, n_rows - 2] "
     "so that both groups have two rows, got n_a 1 of 5 rows"),
    (lambda: kernels.permuted_t(np.ones((1, 1)), 0, paired=True),
     "permuted_t: values must have at least two rows (pairs)"),
    (lambda: kernels.permuted_t(np.array([[1.0], [np.nan], [2.0], [3.0]]), 2),
     "permuted_t: values must not contain NaN or Inf"),
    (lambda: kernels.permuted_t(np.ones((4, 1)), 2, count=-1),
     "permuted_t: count must be at least 0, got -1"),
    (lambda: kernels.relabelled_t(np.ones((4, 1)), np.ones((3, 1))),
     "relabelled_t: labels must have one row per row of values (4), got 3"),
    (lambda: kernels.relabelled_t(np.ones((4, 1)), np.full((4, 1), 0.5)),
     "relabelled_t: labels must be 1 (group a) or 0 (group b)"),
    (lambda: kernels.relabelled_t(np.ones((4, 1)), np.array([[1.0, 0.0, 0.0, 0.0]]).T),
     "relabelled_t: every relabelling must put at least two rows in each group; relabelling 0 "
     "puts 1 of 4 in group a"),
    (lambda: kernels.relabelled_t(np.ones((4, 1)), np.zeros((4, 1)), paired=True),
     "relabelled_t: labels must be +1 or -1 (a sign per pair)"),
])
def test_bad_inputs_are_refused(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message
