"""Rotations of the space of unit points: SVD, deflation, orthogonal SVD, complete
rotation and means rotation, checked against independent NumPy computations."""

import numpy as np
import pytest

import zu_tav

NONFINITE = "tav_svd: input matrix must not contain NaN or Inf"
COLS_OUT_OF_RANGE = "Mat::cols(): indices out of bounds or incorrectly used"


def rng(seed=0):
    return np.random.default_rng(seed)


def assert_orthonormal(rotation, atol=1e-12):
    p = rotation.shape[1]
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(p), atol=atol)


def assert_same_axis(actual, expected, atol=1e-10):
    """Equal up to the sign, which the decomposition routines choose."""
    sign = 1.0 if actual @ expected >= 0 else -1.0
    np.testing.assert_allclose(actual, sign * expected, atol=atol)


def variances(data):
    """Variances along the principal axes of data, s^2 / (n - 1), and those axes."""
    n = data.shape[0]
    _, s, vt = np.linalg.svd(data)
    return s**2 / (n - 1 if n > 1 else 1), vt.T


def svd_labels(first, last):
    return [f"SVD{j}" for j in range(first, last + 1)]


# ---------------------------------------------------------------- tav_svd


@pytest.mark.parametrize(
    "n, p, offset",
    [(8, 3, 0.0), (30, 5, 4.0), (12, 12, 0.0), (3, 6, 1.0), (1, 4, 0.0), (5, 12, 0.0)],
    ids=["tall", "uncentred", "square", "fewer-units", "one-unit", "ten-plus-axes"],
)
def test_tav_svd_matches_numpy_svd(n, p, offset):
    points = rng(n * p).normal(size=(n, p)) + offset
    result = zu_tav.tav_svd(points)
    expected, axes = variances(points)
    r = min(n, p)

    np.testing.assert_allclose(result["eigenvalues"][:r], expected, rtol=1e-10, atol=1e-12)
    np.testing.assert_array_equal(result["eigenvalues"][r:], 0.0)
    for j in range(r):
        assert_same_axis(result["rotation"][:, j], axes[:, j])
    # The columns beyond the rank complete an orthonormal basis orthogonal to every unit.
    assert_orthonormal(result["rotation"])
    np.testing.assert_allclose(points @ result["rotation"][:, r:], 0.0, atol=1e-12)
    assert result["column_names"] == svd_labels(1, p)


def test_tav_svd_of_one_unit_is_its_squared_length():
    point = np.array([[3.0, 0.0, 4.0]])
    result = zu_tav.tav_svd(point)
    np.testing.assert_allclose(result["eigenvalues"], [25.0, 0.0, 0.0])
    assert_same_axis(result["rotation"][:, 0], np.array([0.6, 0.0, 0.8]))


@pytest.mark.parametrize("n, p", [(0, 3), (4, 0), (0, 0)])
def test_tav_svd_of_empty_points_is_the_identity(n, p):
    result = zu_tav.tav_svd(np.zeros((n, p)))
    np.testing.assert_array_equal(result["rotation"], np.eye(p))
    np.testing.assert_array_equal(result["eigenvalues"], np.zeros(p))
    assert result["column_names"] == svd_labels(1, p)


def test_tav_svd_result_arrays_are_c_ordered_float64():
    result = zu_tav.tav_svd(rng().normal(size=(6, 3)))
    assert list(result) == ["rotation", "eigenvalues", "column_names"]
    assert result["rotation"].dtype == np.float64 and result["rotation"].flags.c_contiguous
    assert result["eigenvalues"].shape == (3,)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_tav_svd_refuses_non_finite_points(bad):
    points = np.ones((3, 2))
    points[1, 1] = bad
    with pytest.raises(ValueError) as err:
        zu_tav.tav_svd(points)
    assert str(err.value) == (
        "points contains NaN or Inf — filter or impute rows with non-finite values before calling"
    )


@pytest.mark.parametrize("n, p", [(8, 3), (3, 6), (1, 4), (5, 12), (4, 0), (0, 3)],
                         ids=["tall", "wide", "one-unit", "ten-plus-axes", "no-dims", "no-units"])
def test_tav_svd_thin_is_the_leading_part_of_numpy_svd(n, p):
    points = rng(n * p + 1).normal(size=(n, p))
    result = zu_tav.tav_svd_thin(points)
    r = min(n, p)
    assert result["rotation"].shape == (p, r) and result["column_names"] == svd_labels(1, r)
    if r:
        expected, axes = variances(points)
        np.testing.assert_allclose(result["eigenvalues"], expected[:r], rtol=1e-10, atol=1e-12)
        for j in range(r):
            assert_same_axis(result["rotation"][:, j], axes[:, j])
        assert_orthonormal(result["rotation"])


def test_tav_svd_thin_of_very_wide_data_holds_nothing_of_dims_squared():
    # 100,000 dimensions: a square rotation would take 80 GB, the thin one 2.4 MB.
    points = rng(9).normal(size=(3, 100_000))
    result = zu_tav.tav_svd_thin(points)
    assert result["rotation"].shape == (100_000, 3)
    np.testing.assert_allclose(result["eigenvalues"], np.linalg.svd(points, compute_uv=False) ** 2 / 2,
                               rtol=1e-10)


def test_tav_svd_thin_refuses_non_finite_points():
    with pytest.raises(ValueError, match="^tav_svd_thin: input matrix must not contain NaN or Inf$"):
        zu_tav.tav_svd_thin(np.array([[1.0, np.nan], [0.0, 1.0]]))


# ---------------------------------------------------------------- deflate


def test_deflate_removes_a_unit_axis_and_is_idempotent():
    data = rng(1).normal(size=(7, 4))
    axis = rng(2).normal(size=4)
    axis /= np.linalg.norm(axis)
    once = zu_tav.deflate(data, axis)
    np.testing.assert_allclose(once, data - np.outer(data @ axis, axis), atol=1e-14)
    np.testing.assert_allclose(once @ axis, 0.0, atol=1e-14)
    np.testing.assert_allclose(zu_tav.deflate(once, axis), once, atol=1e-14)


@pytest.mark.parametrize("length, factor", [(0.0, 1.0), (2.0, -3.0)])
def test_deflate_by_a_non_unit_axis_scales_its_component(length, factor):
    data = np.array([[1.0, 2.0], [-3.0, 0.5]])
    result = zu_tav.deflate(data, np.array([length, 0.0]))
    np.testing.assert_allclose(result[:, 0], factor * data[:, 0])
    np.testing.assert_allclose(result[:, 1], data[:, 1])


def test_deflate_refuses_an_axis_of_the_wrong_length():
    with pytest.raises(RuntimeError, match="^matrix multiplication: incompatible matrix dimensions"):
        zu_tav.deflate(np.ones((3, 2)), np.ones(3))


# ---------------------------------------------------------------- orthogonal_svd


@pytest.mark.parametrize("rotate, seed", [(zu_tav.orthogonal_svd, 3), (zu_tav.complete_rotation, 6)])
def test_rotation_without_named_axes_is_tav_svd(rotate, seed):
    data = rng(seed).normal(size=(9, 4))
    result = rotate(data, np.zeros((4, 0)), [])
    expected = zu_tav.tav_svd(data)
    np.testing.assert_array_equal(result["rotation"], expected["rotation"])
    np.testing.assert_array_equal(result["eigenvalues"], expected["eigenvalues"])
    assert result["column_names"] == expected["column_names"]


def test_orthogonal_svd_orthonormalises_named_axes_and_fills_from_the_complement():
    data = rng(4).normal(size=(20, 5))
    weights = np.array([[2.0, 1.0], [0.0, 1.0], [0.0, 1.0], [0.0, 0.0], [0.0, 0.0]])
    result = zu_tav.orthogonal_svd(data, weights, ["X", "Y"])
    rotation = result["rotation"]

    # Gram-Schmidt of the named axes, in their order.
    assert_same_axis(rotation[:, 0], np.array([1.0, 0, 0, 0, 0]))
    assert_same_axis(rotation[:, 1], np.array([0, 1.0, 1.0, 0, 0]) / np.sqrt(2))
    assert_orthonormal(rotation)
    # The other axes are the principal axes of the data with the named span removed.
    q = rotation[:, :2]
    expected, axes = variances(data - data @ q @ q.T)
    np.testing.assert_allclose(result["eigenvalues"], np.r_[0.0, 0.0, expected[:3]], rtol=1e-10)
    for j in range(3):
        assert_same_axis(rotation[:, 2 + j], axes[:, j])
    assert result["column_names"] == ["X", "Y", "SVD3", "SVD4", "SVD5"]


@pytest.mark.parametrize(
    "weights",
    [np.array([[1.0, 2.0], [1.0, 2.0], [0.0, 0.0]]), np.zeros((3, 2)), np.eye(3)[:, :2] * 5],
    ids=["parallel", "zero", "scaled"],
)
def test_orthogonal_svd_is_orthonormal_whatever_the_rank_of_the_weights(weights):
    result = zu_tav.orthogonal_svd(rng(5).normal(size=(6, 3)), weights, ["a", "b"])
    assert_orthonormal(result["rotation"])


def test_orthogonal_svd_with_as_many_named_axes_as_dimensions_takes_no_svd():
    weights = np.array([[1.0, 1.0], [0.0, 1.0]])
    data = np.array([[np.nan, 1.0]])  # never decomposed
    result = zu_tav.orthogonal_svd(data, weights, ["a", "b"])
    assert_orthonormal(result["rotation"])
    assert_same_axis(result["rotation"][:, 0], np.array([1.0, 0.0]))
    np.testing.assert_array_equal(result["eigenvalues"], [0.0, 0.0])
    assert result["column_names"] == ["a", "b"]


@pytest.mark.parametrize(
    "data, weights, labels, error, message",
    [
        (np.ones((3, 2)), np.ones((3, 1)), ["a", "b"], RuntimeError,
         "orthogonal_svd: data.n_cols must equal weights.n_rows"),
        (np.ones((3, 2)), np.ones((2, 1)), ["a", "b"], RuntimeError,
         "orthogonal_svd: named_labels.size() must equal weights.n_cols"),
        (np.ones((3, 2)), np.ones((2, 3)), ["a", "b", "c"], IndexError, COLS_OUT_OF_RANGE),
        (np.array([[np.inf, 1.0], [0.0, 1.0]]), np.array([[1.0], [0.0]]), ["a"], ValueError,
         NONFINITE),
        (np.ones((3, 2)), np.array([[np.nan], [1.0]]), ["a"], ValueError, NONFINITE),
    ],
    ids=["columns", "labels", "too-many-axes", "inf-data", "nan-weights"],
)
def test_orthogonal_svd_errors(data, weights, labels, error, message):
    with pytest.raises(error) as err:
        zu_tav.orthogonal_svd(data, weights, labels)
    assert str(err.value) == message


# ---------------------------------------------------------------- complete_rotation


def unit_columns(matrix):
    return matrix / np.linalg.norm(matrix, axis=0)


def test_complete_rotation_keeps_named_axes_and_fills_with_principal_axes_of_the_deflated_data():
    data = rng(7).normal(size=(25, 5))
    named = np.linalg.qr(rng(8).normal(size=(5, 2)))[0]
    result = zu_tav.complete_rotation(data, named, ["GMR1", "GMR2"])
    rotation = result["rotation"]

    np.testing.assert_array_equal(rotation[:, :2], named)
    assert_orthonormal(rotation)
    expected, axes = variances(data - data @ named @ named.T)
    np.testing.assert_allclose(result["eigenvalues"], np.r_[0.0, 0.0, expected[:3]], rtol=1e-10)
    for j in range(3):
        assert_same_axis(rotation[:, 2 + j], axes[:, j])
    assert result["column_names"] == ["GMR1", "GMR2", "SVD3", "SVD4", "SVD5"]


def test_complete_rotation_places_positive_variance_axes_unchanged_beside_oblique_named_axes():
    data = rng(9).normal(size=(30, 4))
    named = unit_columns(np.array([[1.0, 1.0], [0.0, 1.0], [0.0, 0.0], [0.0, 0.0]]))
    result = zu_tav.complete_rotation(data, named, ["a", "b"])
    np.testing.assert_array_equal(result["rotation"][:, :2], named)
    expected, axes = variances(data - data @ named @ named.T)
    for j in range(2):
        assert_same_axis(result["rotation"][:, 2 + j], axes[:, j])
    np.testing.assert_allclose(result["eigenvalues"][2:], expected[:2], rtol=1e-10)


def centred(matrix):
    return matrix - matrix.mean(axis=0)


def whole_row_space_case():
    # Three centred units span two dimensions; the named axes are exactly those two,
    # so nothing but rounding residue is left after the deflation.
    data = centred(rng(10).normal(size=(3, 4)))
    return data, np.linalg.svd(data)[2][:2].T.copy()


def zero_column_case():
    data = centred(rng(11).normal(size=(10, 5)))
    data[:, 2] = 0.0
    return data, unit_columns(rng(12).normal(size=(5, 1)))


def fewer_units_case():
    return centred(rng(13).normal(size=(3, 6))), np.eye(6)[:, [1]]


def zero_data_case():
    return np.zeros((4, 4)), np.linalg.qr(rng(14).normal(size=(4, 2)))[0]


@pytest.mark.parametrize(
    "case", [whole_row_space_case, zero_column_case, fewer_units_case, zero_data_case],
    ids=["named-axes-span-the-rows", "zero-column", "fewer-units", "zero-data"],
)
def test_complete_rotation_is_orthonormal_on_rank_deficient_data(case):
    data, named = case()
    p, k = named.shape
    result = zu_tav.complete_rotation(data, named, [f"N{j}" for j in range(k)])
    rotation, eigenvalues = result["rotation"], result["eigenvalues"]

    np.testing.assert_array_equal(rotation[:, :k], named)
    assert_orthonormal(rotation)
    # The genuine variance of the deflated data comes first, unchanged; whatever
    # completes the rotation carries (next to) none.
    expected, _ = variances(data - data @ named @ named.T)
    genuine = expected[expected > 1e-12 * max(1.0, expected.max(initial=0.0))]
    np.testing.assert_allclose(eigenvalues[k:k + genuine.size], genuine, rtol=1e-10)
    np.testing.assert_allclose(eigenvalues[:k], 0.0)
    np.testing.assert_allclose(eigenvalues[k + genuine.size:], 0.0, atol=1e-12)
    assert result["column_names"] == [f"N{j}" for j in range(k)] + svd_labels(k + 1, p)


@pytest.mark.parametrize("oblique", [False, True], ids=["orthonormal-named", "oblique-named"])
def test_complete_rotation_on_wide_data_completes_with_the_uncovered_directions(oblique):
    # 30 units in 300 dimensions: 29 directions carry variance, the other 269 are filled.
    data = centred(rng(16).normal(size=(30, 300)))
    named = np.linalg.qr(rng(17).normal(size=(300, 3)))[0]
    if oblique:
        named = unit_columns(named + 0.5 * named[:, [0]])
    result = zu_tav.complete_rotation(data, named, ["a", "b", "c"])
    rotation, eigenvalues = result["rotation"], result["eigenvalues"]

    np.testing.assert_array_equal(rotation[:, :3], named)
    deflated = data - data @ named @ named.T
    expected, axes = variances(deflated)
    genuine = int(np.sum(expected > 1e-12 * expected.max()))
    for j in range(genuine):
        assert_same_axis(rotation[:, 3 + j], axes[:, j])
    np.testing.assert_allclose(eigenvalues[3:3 + genuine], expected[:genuine], rtol=1e-10)
    rest = rotation[:, 3 + genuine:]
    # The filling axes are orthonormal, orthogonal to every named and placed axis, and
    # carry no variance of the deflated data.
    np.testing.assert_allclose(rest.T @ rest, np.eye(rest.shape[1]), atol=1e-12)
    np.testing.assert_allclose(rotation[:, :3 + genuine].T @ rest, 0.0, atol=1e-12)
    np.testing.assert_allclose(eigenvalues[3 + genuine:], 0.0, atol=1e-12)
    np.testing.assert_allclose(deflated @ rest, 0.0, atol=1e-12)
    if not oblique:
        assert_orthonormal(rotation)
    assert result["column_names"] == ["a", "b", "c"] + svd_labels(4, 300)


def test_complete_rotation_with_as_many_named_axes_as_dimensions_returns_them():
    named = unit_columns(np.array([[1.0, 1.0], [0.0, 1.0]]))
    result = zu_tav.complete_rotation(rng(15).normal(size=(5, 2)), named, ["a", "b"])
    np.testing.assert_array_equal(result["rotation"], named)
    np.testing.assert_array_equal(result["eigenvalues"], [0.0, 0.0])
    assert result["column_names"] == ["a", "b"]


@pytest.mark.parametrize(
    "data, named, labels, error, message",
    [
        (np.ones((3, 2)), np.ones((3, 1)), ["a"], RuntimeError,
         "complete_rotation: data.n_cols must equal named_axes.n_rows"),
        (np.ones((3, 2)), np.ones((2, 1)), [], RuntimeError,
         "complete_rotation: named_labels.size() must equal named_axes.n_cols"),
        (np.ones((3, 2)), np.ones((2, 3)), ["a", "b", "c"], IndexError, COLS_OUT_OF_RANGE),
        (np.array([[np.nan, 1.0]]), np.eye(2), ["a", "b"], ValueError, NONFINITE),
        (np.ones((3, 2)), np.array([[np.inf], [0.0]]), ["a"], ValueError, NONFINITE),
    ],
    ids=["columns", "labels", "too-many-axes", "nan-data-with-all-axes-named", "inf-axis"],
)
def test_complete_rotation_errors(data, named, labels, error, message):
    with pytest.raises(error) as err:
        zu_tav.complete_rotation(data, named, labels)
    assert str(err.value) == message


# ---------------------------------------------------------------- means_rotation


def mean_difference_axes(points, group_pairs):
    """Each pair's normalised mean difference on the centred, progressively deflated points."""
    data = centred(points)
    axes = []
    for a, b in group_pairs:
        diff = data[list(a)].mean(axis=0) - data[list(b)].mean(axis=0)
        axis = diff / np.linalg.norm(diff)
        data = data - np.outer(data @ axis, axis)
        axes.append(axis)
    return np.array(axes).T


@pytest.mark.parametrize(
    "n, p, group_pairs",
    [
        (8, 2, [([0, 1, 2], [3, 4, 5, 6, 7])]),
        (12, 4, [([0, 1, 2, 3], [4, 5, 6, 7]), ([0, 4, 8], [1, 5, 9, 10, 11])]),
        (10, 3, [([0, 1], [2, 3]), ([4, 4, 5], [0, 6]), ([7, 8], [9, 1])]),
        (6, 5, [([0, 1], [2, 3])]),
    ],
    ids=["one-pair", "two-pairs", "as-many-pairs-as-dimensions", "fewer-units"],
)
def test_means_rotation_axes_are_deflated_mean_differences(n, p, group_pairs):
    points = rng(n + p).normal(size=(n, p)) + 3.0
    result = zu_tav.means_rotation(points, group_pairs)
    rotation, k = result["rotation"], len(group_pairs)

    axes = mean_difference_axes(points, group_pairs)
    for i in range(k):
        assert_same_axis(rotation[:, i], axes[:, i])
    assert_orthonormal(rotation)
    # The rest are the principal axes of the centred points outside the named span.
    data = centred(points)
    expected, principal = variances(data - data @ axes @ axes.T)
    np.testing.assert_allclose(result["eigenvalues"][:k], 0.0)
    rank = min(n, p - k)
    np.testing.assert_allclose(result["eigenvalues"][k:k + rank], expected[:rank], rtol=1e-9)
    for j in range(rank):
        assert_same_axis(rotation[:, k + j], principal[:, j], atol=1e-9)
    assert result["column_names"] == [f"MR{i + 1}" for i in range(k)] + svd_labels(k + 1, p)


def test_means_rotation_is_independent_of_a_common_shift():
    points = rng(16).normal(size=(9, 3))
    pairs = [([0, 1, 2], [3, 4]), ([5, 6], [7, 8])]
    base = zu_tav.means_rotation(points, pairs)
    shifted = zu_tav.means_rotation(points + np.array([10.0, -4.0, 2.5]), pairs)
    for j in range(3):
        assert_same_axis(shifted["rotation"][:, j], base["rotation"][:, j], atol=1e-9)
    np.testing.assert_allclose(shifted["eigenvalues"], base["eigenvalues"], rtol=1e-9)


def test_means_rotation_counts_a_repeated_row_twice():
    points = np.array([[0.0, 0.0], [3.0, 0.0], [0.0, 3.0], [1.0, 1.0]])
    result = zu_tav.means_rotation(points, [([1, 1, 2], [0, 3])])
    # Group means (2, 1) and (0.5, 0.5): the difference (1.5, 0.5), centring aside.
    assert_same_axis(result["rotation"][:, 0], np.array([3.0, 1.0]) / np.sqrt(10))


@pytest.mark.parametrize(
    "points, group_pairs, message",
    [
        (np.arange(8.0).reshape(4, 2), [([0, 1], [1, 0])],
         "means_rotation: group pair 1 has a zero-length mean difference"),
        # With as many pairs as dimensions the NaN axis used to come back as a result.
        (np.array([[0.0, 0.0], [2.0, 0.0], [0.0, 1.0], [2.0, 1.0]]),
         [([1, 3], [0, 2]), ([0, 1], [1, 0])],
         "means_rotation: group pair 2 has a zero-length mean difference"),
        # Means one rounding step apart on data of scale 1.
        (np.array([[0.3, 0.2], [np.nextafter(0.3, 1), 0.2], [-0.6, -0.4], [0.1, 0.5]]),
         [([0], [1])], "means_rotation: group pair 1 has a zero-length mean difference"),
        # The same contrast twice: after the first deflation only rounding residue is left.
        (np.random.default_rng(1).normal(size=(6, 3)), [([0, 1], [2, 3]), ([0, 1], [2, 3])],
         "means_rotation: group pair 2 has a zero-length mean difference"),
        (np.array([[0.0, 0.0], [1.0, np.nan], [0.0, 1.0]]), [([0], [2])],
         "means_rotation: group pair 1 has a non-finite mean difference"),
        (np.array([[0.0, 0.0], [np.inf, 1.0], [0.0, 1.0]]), [([0], [2]), ([1], [2])],
         "means_rotation: group pair 1 has a non-finite mean difference"),
    ],
    ids=["same-rows", "second-pair-equal-means", "rounding-noise", "repeated-contrast",
         "nan-point", "inf-point"],
)
def test_means_rotation_refuses_a_pair_without_a_direction(points, group_pairs, message):
    with pytest.raises(ValueError) as err:
        zu_tav.means_rotation(points, group_pairs)
    assert str(err.value) == message


@pytest.mark.parametrize("scale", [1e-200, 1e-9, 1e150])
def test_means_rotation_threshold_follows_the_scale_of_the_data(scale):
    points = np.random.default_rng(2).normal(size=(6, 3))
    pairs = [([0, 1], [2, 3]), ([4], [5])]
    expected = zu_tav.means_rotation(points, pairs)
    scaled = zu_tav.means_rotation(points * scale, pairs)
    np.testing.assert_allclose(scaled["rotation"], expected["rotation"], atol=1e-12)
    np.testing.assert_allclose(scaled["eigenvalues"], expected["eigenvalues"] * scale**2,
                               rtol=1e-12)


@pytest.mark.parametrize(
    "points, group_pairs, error, message",
    [
        (np.ones((4, 2)), [], RuntimeError, "Unable to rotate without 2 groups."),
        (np.ones((4, 2)), [([0, 4], [1])], IndexError, "Mat::elem(): index out of bounds"),
        (np.ones((4, 2)), [([], [1])], RuntimeError,
         "Mat::init(): requested size is not compatible with row vector layout"),
        (np.zeros((0, 2)), [([0], [1])], RuntimeError,
         "each_row(): incompatible size; expected 1x2, got 0x2"),
    ],
    ids=["no-pairs", "index-out-of-range", "empty-group", "no-units"],
)
def test_means_rotation_errors(points, group_pairs, error, message):
    with pytest.raises(error) as err:
        zu_tav.means_rotation(points, group_pairs)
    assert str(err.value) == message


class Lying:
    """A sequence whose iteration yields a different number of items than its length."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        return self.items[i]


@pytest.mark.parametrize(
    "group_pairs, message",
    [
        ([([0, 1], [2, 3]), ([0], [1], [2])], "group_pairs[1] must be a length-2 sequence (a, b)"),
        ([([0], [1]), [[2]]], "group_pairs[1] must be a length-2 sequence (a, b)"),
        ([([0, -1], [2, 3])], "std::bad_cast"),
        ([([0, 1.5], [2, 3])], "std::bad_cast"),
        ([([0, 1], "ab")], "std::bad_cast"),
        ([7], "std::bad_cast"),
        ([(Lying(2, [0, 1, 2]), [3])], "std::bad_cast"),
        ([(Lying(3, [0, 1]), [3])], "std::bad_cast"),
    ],
    ids=["three-groups", "one-group", "negative", "float", "string-items", "not-a-sequence",
         "iterates-more-than-its-length", "iterates-fewer-than-its-length"],
)
def test_means_rotation_refuses_malformed_group_pairs(group_pairs, message):
    with pytest.raises(RuntimeError) as err:
        zu_tav.means_rotation(np.ones((4, 2)), group_pairs)
    assert str(err.value) == message


def test_group_claiming_a_huge_length_is_refused_without_claiming_the_memory():
    resource = pytest.importorskip("resource")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(RuntimeError, match="^std::bad_cast$"):
        zu_tav.means_rotation(np.ones((4, 2)), [(Lying(2**27, [0]), [1])])
    # A gibibyte of index vector would have been zero-filled for the one entry given.
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < 256 * 1024


def test_means_rotation_accepts_numpy_indices_and_refuses_a_tuple_of_pairs():
    points = rng(17).normal(size=(6, 2))
    as_lists = zu_tav.means_rotation(points, [([0, 1], [2, 3])])
    as_arrays = zu_tav.means_rotation(points, [(np.array([0, 1]), np.arange(2, 4))])
    np.testing.assert_array_equal(as_arrays["rotation"], as_lists["rotation"])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zu_tav.means_rotation(points, (([0, 1], [2, 3]),))
