"""Generalized means rotation: axes from a target variable, with and without a
Lasso covariate adjustment, checked against NumPy and scikit-learn's Lasso."""

import os

import numpy as np
import pytest
from sklearn.linear_model import Lasso

from zu_tav import generalized_means_rotation

N, P = 60, 5
EMPTY_M, EMPTY_V = np.zeros((0, 0)), np.zeros(0)


def gmr(V, x_model, x_target, x1_cols=(0,), x_categorical=False, x_n_groups=0, x_subset=(),
        **kwargs):
    """The rotation with the second axis from the SVD unless y arguments are given."""
    args = dict(has_y=False, y_model=EMPTY_M, y_target=EMPTY_V, y1_cols=[],
                y_categorical=False, y_n_groups=0)
    args.update(kwargs)
    return generalized_means_rotation(V, x_model, x_target, list(x1_cols), x_categorical,
                                      x_n_groups, list(x_subset), **args)


def unit(v):
    return v / np.linalg.norm(v)


def covariance_direction(V, target):
    """Direction of the points regressed on the centred target."""
    tc = target - target.mean()
    return unit(V.T @ tc)


def assert_parallel(a, b, atol=1e-10):
    assert abs(abs(a @ b) - np.linalg.norm(a) * np.linalg.norm(b)) < atol


@pytest.fixture
def data():
    rng = np.random.default_rng(42)
    V = rng.standard_normal((N, P))
    target = V @ rng.standard_normal(P) + rng.standard_normal(N)
    groups = np.arange(N) % 3.0
    covariates = rng.standard_normal((N, 3))
    return V, target, groups, covariates


# ------------------------------------------------------------------ no covariates

def test_continuous_axis_is_covariance_direction_and_second_is_leading_svd(data):
    V, target, _, _ = data
    result = gmr(V, target[:, None], target)
    x, y = result["rotation"][:, 0], result["rotation"][:, 1]
    np.testing.assert_allclose(x, covariance_direction(V, target), atol=1e-12)
    deflated = V - np.outer(V @ x, x)
    assert_parallel(y, np.linalg.svd(deflated)[2][0])
    assert result["column_names"] == ["GMR1", "SVD2", "SVD3", "SVD4", "SVD5"]
    np.testing.assert_allclose(result["rotation"].T @ result["rotation"], np.eye(P), atol=1e-10)


def test_subset_changes_only_the_first_axis(data):
    V, target, _, _ = data
    subset = list(range(0, N, 2))
    result = gmr(V, target[:, None], target, x_subset=subset)
    x, y = result["rotation"][:, 0], result["rotation"][:, 1]
    np.testing.assert_allclose(x, covariance_direction(V[subset], target[subset]), atol=1e-12)
    # The second axis comes from all rows of the x-deflated points.
    assert_parallel(y, np.linalg.svd(V - np.outer(V @ x, x))[2][0])


def test_empty_subset_equals_subset_of_every_row(data):
    V, target, _, covariates = data
    model = np.column_stack([target, covariates])
    for m in (target[:, None], model):
        full = gmr(V, m, target, x_subset=range(N), n_lambda=10)
        none = gmr(V, m, target, n_lambda=10)
        np.testing.assert_array_equal(full["rotation"], none["rotation"])


def test_two_groups_give_mean_difference_axis_and_orthonormal_pair(data):
    V, _, groups, _ = data
    labels = groups % 2
    result = gmr(V, labels[:, None], labels, x_categorical=True, x_n_groups=2)
    x, y = result["rotation"][:, 0], result["rotation"][:, 1]
    assert_parallel(x, V[labels == 0].mean(0) - V[labels == 1].mean(0))
    np.testing.assert_allclose(result["rotation"][:, :2].T @ result["rotation"][:, :2], np.eye(2),
                               atol=1e-12)


def test_categorical_axis_and_second_axis_clear_of_group_contrast(data):
    V, _, groups, _ = data
    result = gmr(V, groups[:, None], groups, x_categorical=True, x_n_groups=3)
    x, y = result["rotation"][:, 0], result["rotation"][:, 1]
    # Without covariates the fitted points are rank one along the covariance direction.
    assert_parallel(x, covariance_direction(V, groups))
    contrast = V[groups == 0].mean(0) - V[groups == 1].mean(0)
    assert abs(y @ contrast) < 1e-12
    assert abs(np.linalg.norm(y) - 1) < 1e-12


@pytest.mark.parametrize("categorical", [False, True])
def test_second_generalized_axis_from_the_deflated_points(data, categorical):
    V, target, groups, _ = data
    second = groups if categorical else V[:, 2] + 0.1 * target
    result = gmr(V, target[:, None], target, has_y=True, y_model=second[:, None],
                 y_target=second, y1_cols=[0], y_categorical=categorical, y_n_groups=3)
    x, y = result["rotation"][:, 0], result["rotation"][:, 1]
    expected = covariance_direction(V - np.outer(V @ x, x), second)
    assert_parallel(y, expected - (expected @ x) * x)
    assert result["column_names"][:3] == ["GMR1", "GMR2", "SVD3"]


def test_index_list_as_long_as_the_model_skips_the_lasso(data):
    V, target, _, _ = data
    # Entries past the column count are then never looked at.
    result = gmr(V, target[:, None], target, x1_cols=[0, 7], n_lambda=-5, lasso_eps=0.0)
    np.testing.assert_allclose(result["rotation"][:, 0], covariance_direction(V, target),
                               atol=1e-12)


# ------------------------------------------------------------------ covariates

def lasso_target_direction(V, model, lam_fraction):
    """Target coefficients of the Lasso on the standardized model, target (column 0)
    unpenalized, solved by scikit-learn on the design with the target partialled out."""
    n = len(V)
    z = (model - model.mean(0)) / model.std(0, ddof=1)
    y = V - V.mean(0)
    lam = lam_fraction * np.abs(z[:, 1:].T @ y).max() / n
    t = z[:, :1]
    cov_resid = z[:, 1:] - t @ (t.T @ z[:, 1:]) / (t.T @ t)
    y_resid = y - t @ (t.T @ y) / (t.T @ t)
    lasso = Lasso(alpha=lam, fit_intercept=False, tol=1e-14, max_iter=1_000_000)
    b_cov = lasso.fit(cov_resid, y_resid).coef_.T
    b_t = (t.T @ (y - z[:, 1:] @ b_cov)) / (t.T @ t)
    return unit(b_t.ravel())


@pytest.mark.parametrize("categorical", [False, True])
@pytest.mark.parametrize("lasso_eps", [0.05, 0.3])
def test_single_penalty_fit_agrees_with_independent_lasso(data, categorical, lasso_eps):
    V, target, groups, covariates = data
    x_target = groups if categorical else target
    model = np.column_stack([x_target, covariates, covariates[:, 0] * x_target])
    # A path of one penalty: lasso_eps * lambda_max, fitted on all rows.
    result = gmr(V, model, x_target, x_categorical=categorical, x_n_groups=3, n_lambda=1,
                 lasso_eps=lasso_eps)
    expected = lasso_target_direction(V, model, lasso_eps)
    x = result["rotation"][:, 0]
    if categorical:
        x = x * np.sign(x @ expected)
    np.testing.assert_allclose(x, expected, atol=1e-6)


def test_covariate_adjustment_removes_a_confounder():
    rng = np.random.default_rng(3)
    n = 400
    confounder = rng.standard_normal(n)
    target = 0.8 * confounder + 0.6 * rng.standard_normal(n)
    V = 0.1 * rng.standard_normal((n, 4))
    V[:, 0] += target
    V[:, 1] += 3 * confounder
    noise = rng.standard_normal((n, 3))
    plain = gmr(V, target[:, None], target)["rotation"][:, 0]
    adjusted = gmr(V, np.column_stack([target, confounder, noise]), target)["rotation"][:, 0]
    assert abs(plain[1]) > 0.5            # the plain axis leans toward the confounder
    assert abs(adjusted[0]) > 0.99        # the adjusted one is the target's own


@pytest.mark.parametrize("extra", ["constant", "target copy"])
@pytest.mark.parametrize("categorical", [False, True])
def test_screened_out_covariates_give_the_axis_of_the_target_alone(data, extra, categorical):
    V, target, groups, _ = data
    x_target = groups if categorical else target
    column = np.ones(N) if extra == "constant" else x_target
    alone = gmr(V, x_target[:, None], x_target, x_categorical=categorical, x_n_groups=3)
    with_extra = gmr(V, np.column_stack([x_target, column]), x_target,
                     x_categorical=categorical, x_n_groups=3)
    x_alone, x_extra = alone["rotation"][:, 0], with_extra["rotation"][:, 0]
    if categorical:
        x_extra = x_extra * np.sign(x_extra @ x_alone)
    np.testing.assert_allclose(x_extra, x_alone, atol=1e-10)


def test_covariate_model_is_deterministic_and_orthonormal(data):
    V, target, _, covariates = data
    model = np.column_stack([target, covariates])
    first = gmr(V, model, target, k_folds=3)
    second = gmr(V, model, target, k_folds=3)
    np.testing.assert_array_equal(first["rotation"], second["rotation"])
    rotation = first["rotation"]
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(P), atol=1e-10)


@pytest.mark.skipif(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") >= 4 * 8 * 2**31,
                    reason="a path of 2^31 penalties fits in this machine's memory")
def test_path_larger_than_memory_is_a_memory_error(data):
    # Allocations are granted on promise: filling 16 GiB vectors of penalties would get
    # the interpreter killed, so the path's size is refused before it is allocated.
    V, target, _, covariates = data
    with pytest.raises(MemoryError):
        gmr(V, np.column_stack([target, covariates]), target, n_lambda=2147483647)


def test_screened_out_covariates_build_no_penalty_path(data):
    # No penalized column is left to correlate with the points: the path is never walked,
    # so its length does not matter and none is allocated.
    V, target, _, _ = data
    model = np.column_stack([target, np.ones(N)])
    np.testing.assert_array_equal(gmr(V, model, target, n_lambda=2147483647)["rotation"],
                                  gmr(V, model, target, n_lambda=3)["rotation"])


@pytest.mark.parametrize("k_folds", [0, 1, 2, 1000])
def test_any_fold_count_runs(data, k_folds):
    V, target, _, covariates = data
    result = gmr(V, np.column_stack([target, covariates]), target, k_folds=k_folds, n_lambda=5)
    assert abs(np.linalg.norm(result["rotation"][:, 0]) - 1) < 1e-12


# ------------------------------------------------------------------ errors

def test_errors_name_the_failing_step(data):
    V, target, groups, covariates = data
    model = np.column_stack([target, covariates])
    cases = [
        (lambda: gmr(V, np.ones((N, 1)), np.ones(N)), RuntimeError,
         "gmr_direction: target has zero variance after centering"),
        (lambda: gmr(V[:, :1].copy(), target[:, None], target), RuntimeError,
         "generalized_means_rotation: y_vector has zero norm after orthogonalization"),
        (lambda: gmr(V[:, :1].copy(), target[:, None], target, has_y=True,
                     y_model=target[:, None], y_target=target, y1_cols=[0]),
         RuntimeError, "gmr_direction: resulting direction has zero norm"),
        (lambda: gmr(V, model, target, n_lambda=-1), ValueError,
         "generalized_means_rotation: n_lambda must be >= 0"),
        (lambda: gmr(V, model, target, lasso_eps=0.0), ValueError,
         "generalized_means_rotation: lasso_eps must be a positive finite number"),
        (lambda: gmr(V, model, target, lasso_eps=float("nan")), ValueError,
         "generalized_means_rotation: lasso_eps must be a positive finite number"),
        (lambda: gmr(V, model, target, n_lambda=0), IndexError,
         "Mat::operator(): index out of bounds"),
        (lambda: gmr(V, model, target, x1_cols=[4]), IndexError,
         "Mat::operator(): index out of bounds"),
        # A target column outside the model is found before the Lasso settings are read.
        (lambda: gmr(V, model, target, x1_cols=[-1], n_lambda=-1), IndexError,
         "Mat::operator(): index out of bounds"),
        (lambda: gmr(V, model, target, x1_cols=[4], lasso_eps=0.0), IndexError,
         "Mat::operator(): index out of bounds"),
        (lambda: gmr(V, model, target, x_subset=[N]), IndexError,
         "Mat::elem(): index out of bounds"),
        (lambda: gmr(V, model, target, x_subset=[-1]), IndexError,
         "Mat::elem(): index out of bounds"),
        (lambda: gmr(V, groups[:, None], np.append(groups, 1.0), x_categorical=True,
                     x_n_groups=3), IndexError, "Mat::elem(): index out of bounds"),
        (lambda: gmr(np.zeros((0, 3)), np.zeros((0, 1)), EMPTY_V), RuntimeError,
         "mean(): object has no elements"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as caught:
            call()
        assert str(caught.value) == message


@pytest.mark.parametrize("n_groups", [1, 0, -1])
@pytest.mark.parametrize("axis", ["x", "y"])
def test_group_count_below_two_is_refused_on_either_axis(data, n_groups, axis):
    V, target, groups, _ = data
    if axis == "x":
        call = lambda: gmr(V, groups[:, None], groups, x_categorical=True, x_n_groups=n_groups)
    else:
        call = lambda: gmr(V, target[:, None], target, has_y=True, y_model=groups[:, None],
                           y_target=groups, y1_cols=[0], y_categorical=True, y_n_groups=n_groups)
    with pytest.raises(RuntimeError) as caught:
        call()
    assert str(caught.value) == "gmr_direction: x_n_groups must be >= 2 for categorical target"


def test_docstring_cites_the_literature_of_the_method():
    references = generalized_means_rotation.__doc__.split("\nReferences\n----------\n")[1]
    assert references.startswith(".. [1] R. Tibshirani (1996)")
