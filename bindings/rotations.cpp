// The rotations of the function table: the principal axes, deflation, the named-axis
// rotations and the (generalized) means rotations.
// Each row converts its arguments, calls one core operation and converts the result.
// Docstrings are numpydoc, flush left in raw strings so that help() and the generated
// stub show them as they are; their Examples run as doctests (tests/test_docs.py).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "convert.hpp"
#include "libtav/rotations.hpp"

namespace zu::bind {

using namespace nanobind::literals;

// Registers the Python entry points that turn a matrix of points (rows are units) into a rotation,
// plus deflate, which returns a plain matrix instead of a rotation dict. The functions share no
// state and their registration order does not matter, but the operations behind them build on one
// another. means_rotation finishes in orthogonal_svd, generalized_means_rotation finishes in
// complete_rotation, and both of those completing steps reduce to tav_svd when there are no named
// axes. A change to how the plain SVD orders, scales or labels its axes therefore shows up in the
// other rotations too.
void bind_rotations(nb::module_& m) {
    // The eigenvalues can be checked by hand on the docstring example. The columns of points have
    // squared sums 10 and 4 and cross product 2, so the matrix [[10, 2], [2, 4]] has eigenvalues 7
    // + sqrt(13) = 10.6056 and 7 - sqrt(13) = 3.3944. Divided by n_units - 1 = 3 they give 3.5352
    // and 1.1315. The points there already have column means of zero; for other data the result
    // describes spread about the origin, not about the mean.
    m.def(
        "tav_svd",
        [](const MatIn& points) {
            // Opened before anything is converted, so conversion, checks and the core call all run
            // within its lifetime. In the return statement the nesting fixes the order: the core
            // operation finishes, its result passes through done(), and then the Python object is
            // built, before the scope is destroyed. If a step throws, done() is not reached but
            // the destructor still runs. The string repeats the name given to m.def; keep the two
            // equal when renaming. The other bindings follow the same pattern.
            CallScope call("tav_svd");
            const arma::mat point_matrix = to_mat(points);
            // Runs on the converted matrix and before the decomposition, because a single NaN or
            // infinity would spread into all singular vectors instead of staying in its row.
            // Passing the argument's Python name ties the check to what the caller wrote. The
            // matrix is held in a local variable so that the check and the SVD work on the same
            // values.
            check_finite(point_matrix, "points");
            return rotation_to_dict(call.done(zu::tav_svd(point_matrix)));
        },
        "points"_a,
        R"doc(SVD rotation of the points as given: no centring, no scaling, no rank cut.

Caller is responsible for centering upstream. Eigenvalues are the
variances along the axes, s**2 / (n_units - 1).

The rotation's columns are the right singular vectors of `points`, in order
of decreasing singular value s; no axis is dropped, whatever its singular
value. With a single unit the divisor is 1. With fewer units than
dimensions the eigenvalues from index n_units on are exactly 0 and the
corresponding axes complete the rotation to an orthonormal basis. From the
tenth axis on the label has two digits ('SVD10'), so the labels do not
sort numerically as text.

Sign convention: none. Signs come from LAPACK's SVD. A deterministic
sign rule may be added later.

Parameters
----------
points : ndarray of float64, shape (n_units, n_dims)
    The points to rotate, used as they are.

Returns
-------
dict
    ``"rotation"``: ndarray, shape (n_dims, n_dims), column j is the j-th
    axis in the input dimensions. ``"eigenvalues"``: ndarray, shape
    (n_dims,), the variance along each axis. ``"column_names"``: list of
    str, ``['SVD1', ..., 'SVDp']`` with p = n_dims. Empty points give the
    identity rotation and zero eigenvalues.

Raises
------
MemoryError
    The decomposition cannot fit in memory. The rotation is n_dims x
    n_dims whatever the number of units (8 * n_dims**2 bytes a copy, a
    few copies at the peak); for data with more dimensions than units,
    tav_svd_thin gives the axes that carry variance in n_dims x n_units.
ValueError
    `points` holds a NaN or an infinity; or it is too large for the SVD
    routine's 32-bit workspace.
RuntimeError
    The SVD fails to converge.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[2.0, 1.0], [-2.0, -1.0], [1.0, -1.0], [-1.0, 1.0]])
>>> svd = zu_tav.tav_svd(points)
>>> svd["column_names"]
['SVD1', 'SVD2']
>>> print(np.round(svd["eigenvalues"], 4))
[3.5352 1.1315]
>>> print(np.round(np.abs(svd["rotation"]), 4))  # signs are the SVD routine's
[[0.9571 0.2898]
 [0.2898 0.9571]])doc");

    // Computes data - (data * axis) * axis', which is a projection for a unit axis only. With the
    // axis (2, 0), whose squared length is 4, the row (1, 2) becomes (1 - 2 * 2, 2) = (-3, 2): the
    // component is multiplied by 1 - 4 = -3 rather than removed. With (1, 0) the same row gives
    // (0, 2). The axis is not normalised here, so a caller that holds a raw direction must divide
    // by its length first.
    m.def(
        "deflate",
        [](const MatIn& data, const VecIn& axis) {
            CallScope call("deflate");
            // Converted in its own statement, so the axis is handled before the data. The name
            // records a precondition, not something this line establishes.
            const arma::vec unit_axis = to_vec(axis);
            // The result has the shape of the input and carries no eigenvalues or labels, hence
            // from_mat where the rotations use rotation_to_dict.
            return from_mat(call.done(zu::deflate(to_mat(data), unit_axis)));
        },
        "data"_a, "axis"_a,
        R"doc(Remove the component along a unit-norm axis from every row.

Project `data` onto the hyperplane orthogonal to a unit-norm axis:
  data - (data @ axis) @ axis.T

Caller is responsible for normalizing `axis`: an axis of norm t multiplies
each row's component along it by 1 - t**2 instead of removing it (the zero
axis leaves `data` unchanged). Nothing is checked for NaN or infinity: a
NaN in a row of `data` makes that row NaN, a NaN in `axis` every element.

Parameters
----------
data : ndarray of float64, shape (n_units, n_dims)
    The rows to deflate.
axis : ndarray of float64, shape (n_dims,)
    The axis, of unit length.

Returns
-------
ndarray of float64, shape (n_units, n_dims)
    A matrix of the same shape as `data`.

Raises
------
RuntimeError
    The length of `axis` differs from the number of columns of `data`.
TypeError
    An argument cannot be converted to its declared type (for example a
    2-D array for `axis`).

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> data = np.array([[1.0, 2.0], [3.0, 4.0]])
>>> zu_tav.deflate(data, np.array([1.0, 0.0]))
array([[0., 2.],
       [0., 4.]]))doc");

    // Suits named axes that are not yet orthogonal, since QR makes them so from left to right: the
    // first keeps its direction up to sign, while later ones lose whatever they share with earlier
    // ones. Column order in weights therefore matters. In the docstring example the named axis is
    // (1, 1) / sqrt(2), leaving (1, -1) / sqrt(2). The points have coordinates 0.7071, -0.7071,
    // 1.4142 and -1.4142 along it, their squares sum to 5, and 5 / 3 = 1.6667 is the eigenvalue of
    // SVD2.
    m.def(
        "orthogonal_svd",
        [](const MatIn& data, const MatIn& weights, const std::vector<std::string>& named_labels) {
            CallScope call("orthogonal_svd");
            // No shape is compared in this binding: the row count of weights against the columns
            // of data, and the number of labels against the columns of weights, are left to the
            // core call, whose exceptions reach Python. Labels go through unchanged, so duplicate
            // names are not caught here.
            return rotation_to_dict(
                call.done(zu::orthogonal_svd(to_mat(data), to_mat(weights), named_labels)));
        },
        "data"_a, "weights"_a, "named_labels"_a,
        R"doc(Orthonormalize named axes via QR, fill the rest from SVD.

The last step of the means rotation. The named
axes in the OUTPUT are the orthonormalized Q columns, not the
original `weights` columns — use complete_rotation() to keep the
named axes verbatim.

Rotation column j < k is, up to sign, the part of named axis j orthogonal
to the named axes before it, normalised (for named axes of full column
rank; no sign rule is applied). The remaining p - k axes are the SVD axes
(`tav_svd`) of `data` projected into the orthogonal complement of the
named axes, expressed in the input dimensions. The eigenvalues of the
named axes are 0; only the SVD axes carry variances. With k = 0 the result
is ``tav_svd(data)``; with k = p the rotation is Q and `data` is not
examined. For finite input the rotation is orthonormal whatever the rank
of `weights`.

Parameters
----------
data : ndarray of float64, shape (n_units, n_dims)
    The points, used as they are (no centring).
weights : ndarray of float64, shape (n_dims, k)
    Columns are the named axes.
named_labels : sequence of str, length k
    Labels for the named axes.

Returns
-------
dict
    ``"rotation"``: ndarray, shape (n_dims, n_dims). ``"eigenvalues"``:
    ndarray, shape (n_dims,), 0 for the named axes. ``"column_names"``:
    `named_labels` followed by ``['SVD{k+1}', ..., 'SVDp']``.

Raises
------
MemoryError
    The rotation cannot fit in memory: it is n_dims x n_dims whatever the
    number of units (a full basis), a few such matrices at the peak.
RuntimeError
    `data` has another number of columns than `weights` has rows, or
    `named_labels` another length than `weights` has columns; or the QR
    decomposition or the SVD fails.
IndexError
    More named axes than dimensions (k > n_dims).
ValueError
    The data handed to the SVD hold a NaN or an infinity (from `data` or
    `weights`).
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[2.0, 1.0], [-2.0, -1.0], [1.0, -1.0], [-1.0, 1.0]])
>>> x = np.array([[1.0], [1.0]]) / np.sqrt(2)
>>> rot = zu_tav.orthogonal_svd(points, x, ["X"])
>>> rot["column_names"]
['X', 'SVD2']
>>> print(np.round(rot["eigenvalues"], 4))
[0.     1.6667]
>>> print(np.round(np.abs(rot["rotation"]), 4))  # signs are the QR routine's
[[0.7071 0.7071]
 [0.7071 0.7071]])doc");

    // Differs from orthogonal_svd when the named axes are not mutually orthogonal, because they
    // are kept as given and subtracted in parallel. Take v1 = (1, 0), v2 = (0.6, 0.8) and the row
    // (1, 0). Parallel deflation gives (1, 0) - 1 * v1 - 0.6 * v2 = (-0.36, -0.48), whereas
    // removing v1 first would leave (0, 0) and nothing for v2 to take. The returned matrix is then
    // not orthonormal, so its transpose is not its inverse.
    m.def(
        "complete_rotation",
        [](const MatIn& data, const MatIn& named_axes,
           const std::vector<std::string>& named_labels) {
            CallScope call("complete_rotation");
            // The named axes are neither normalised nor checked for unit length on the way in. An
            // axis of another length is placed in the rotation as it is and also scales its share
            // of the deflation by the square of that length, so both the projected points and the
            // remaining axes would change.
            return rotation_to_dict(
                call.done(zu::complete_rotation(to_mat(data), to_mat(named_axes), named_labels)));
        },
        "data"_a, "named_axes"_a, "named_labels"_a,
        R"doc(Keep named axes verbatim, fill remaining axes from an SVD of the
data deflated by all named axes in parallel:
  defA = data - data @ named_axes @ named_axes.T

The last step of the generalized means rotation. The deflation is
*parallel*: each projection comes off the original data,
  defA = A - A @ v1 @ v1.T - A @ v2 @ v2.T
For mutually orthogonal axes this equals sequential deflation.
On rank-deficient data (e.g. an all-zero connection column) the
trailing axes that come from the deflated data's null space are
orthogonalised against the named axes, so the rotation is orthonormal
whenever the named axes are.

Caller is responsible for ensuring each column of `named_axes` is
unit-norm. Orthonormality between columns is NOT assumed.

Conventional labels for generalized rotation are 'GMR1', 'GMR2',
then 'SVD{k+1}'..'SVDp'.

The completing axes with a clearly positive variance are the SVD axes of
defA, in order of decreasing variance, placed unchanged. Where the data
supply too few (variance at most 1e-14 times the largest), null-space
axes and then unit vectors are made orthogonal to the named axes and to
the axes placed so far; a null-space axis keeps its tiny variance, a unit
vector gets 0, so the eigenvalues are then not sorted. With k = 0 the
result is ``tav_svd(data)``; with k = n_dims the rotation is `named_axes`
itself.

Parameters
----------
data : ndarray of float64, shape (n_units, n_dims)
    The points, used as they are (no centring).
named_axes : ndarray of float64, shape (n_dims, k)
    Columns are the named axes, each of unit length.
named_labels : sequence of str, length k
    Labels for the named axes.

Returns
-------
dict
    ``"rotation"``: ndarray, shape (n_dims, n_dims), whose first k
    columns are `named_axes` exactly. ``"eigenvalues"``: ndarray, shape
    (n_dims,), 0 for the named axes. ``"column_names"``: `named_labels`
    followed by ``['SVD{k+1}', ..., 'SVDp']``.

Raises
------
MemoryError
    The rotation cannot fit in memory: it is n_dims x n_dims whatever the
    number of units (a full basis), a few such matrices at the peak.
RuntimeError
    `data` has another number of columns than `named_axes` has rows, or
    `named_labels` another length than `named_axes` has columns; or the
    SVD fails to converge.
IndexError
    More named axes than dimensions (k > n_dims).
ValueError
    The deflated data hold a NaN or an infinity (from `data` or
    `named_axes`).
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[2.0, 1.0], [-2.0, -1.0], [1.0, -1.0], [-1.0, 1.0]])
>>> x = np.array([[1.0], [1.0]]) / np.sqrt(2)
>>> rot = zu_tav.complete_rotation(points, x, ["X"])
>>> rot["column_names"]
['X', 'SVD2']
>>> print(np.round(rot["rotation"][:, 0], 4))  # the named axis, exactly as given
[0.7071 0.7071]
>>> print(np.round(rot["eigenvalues"], 4))
[0.     1.6667])doc");

    // In the docstring example rows 0 and 2 have mean (1.5, 0) and rows 1 and 3 have mean (-1.5,
    // 0). The difference (3, 0) normalises to (1, 0), which is MR1. What remains is the second
    // coordinate, whose squares sum to 4, so SVD2 has variance 4 / 3 = 1.3333. With several pairs
    // the points are deflated between contrasts, so a second pair with the same mean difference as
    // the first has no direction left and is refused.
    m.def(
        "means_rotation",
        [](const MatIn& points, const nb::list& group_pairs) {
            // The pairs are taken as a plain nb::list, so the binding layer checks just that a
            // list was passed. The structure of the items is examined in parse_group_pairs, which
            // is why a malformed pair raises a different exception type from an argument that is
            // not a list.
            CallScope call("means_rotation");
            // Parsing comes before the points are converted, so a malformed pair is reported ahead
            // of that work. The parser receives the list alone and cannot know the number of
            // units, so an index that is too large can be detected only once the points are at
            // hand, in the core call.
            const std::vector<zu::GroupPair> pairs = parse_group_pairs(group_pairs);
            return rotation_to_dict(call.done(zu::means_rotation(to_mat(points), pairs)));
        },
        "points"_a, "group_pairs"_a,
        R"doc(Means rotation: one axis per contrast between two groups of units.

For each group pair, computes a normalized mean-difference axis on
the progressively-deflated data and finishes with orthogonal_svd.
The input is column-centered first.

Axis i points from the mean of group b to the mean of group a of pair i,
taken on the centred points from which the axes of the earlier pairs have
been removed; pairs given in another order can therefore give other axes.
The remaining axes are the SVD axes of what is left. The final QR step may
flip an axis's sign, so an MR axis can point from group a towards group b.
A row listed twice in a group weighs twice in its mean; the two groups may
share rows. Adding the same row vector to every point changes nothing.

Parameters
----------
points : ndarray of float64, shape (n_units, n_dims)
    The units' points; centred by the function.
group_pairs : list of length k
    Each element is (a, b) where a and b are 0-based integer index
    sequences into `points`: the rows of the first and of the second
    group of the contrast.

Returns
-------
dict
    RotationResult with column_names = ['MR1', ..., 'MRk',
    'SVD{k+1}', ..., 'SVDp']: ``"rotation"``, ndarray, shape
    (n_dims, n_dims); ``"eigenvalues"``, ndarray, shape (n_dims,), 0 for
    the MR axes and the variance along each SVD axis; ``"column_names"``,
    list of str.

Raises
------
MemoryError
    The rotation cannot fit in memory: it is n_dims x n_dims whatever the
    number of units (a full basis), a few such matrices at the peak.
ValueError
    A group pair whose mean difference is zero (shorter than 1e-12 times
    the largest magnitude of the centred data, which is rounding noise) or
    not finite has no direction and is refused with ValueError (the
    message names the pair, counted from 1).
RuntimeError
    `group_pairs` is empty ("Unable to rotate without 2 groups."); an item
    is not a length-2 sequence; a group is not a sequence of non-negative
    ints ("std::bad_cast"); a group is empty; `points` has no rows.
IndexError
    A group index is not below n_units; or there are more pairs than
    dimensions.
TypeError
    `group_pairs` is not a list, or `points` cannot be converted to an
    array of float64.

See Also
--------
orthogonal_svd : the last step, for axes given directly.
generalized_means_rotation : axes from targets with covariate adjustment.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[2.0, 1.0], [-2.0, -1.0], [1.0, -1.0], [-1.0, 1.0]])
>>> mr = zu_tav.means_rotation(points, [([0, 2], [1, 3])])
>>> mr["column_names"]
['MR1', 'SVD2']
>>> print(np.round(np.abs(mr["rotation"][:, 0]), 4))  # the sign is the QR routine's
[1. 0.]
>>> print(np.round(mr["eigenvalues"], 4))
[0.     1.3333])doc");

    // The names in the list after the lambda attach to its parameters by position. Several
    // neighbours share a type, such as V and x_model or n_lambda and k_folds, so swapping two of
    // them in one place still compiles and silently feeds the wrong values. Keep both lists and
    // the docstring in step. In the example the group means differ by (1.8333, 0.2333, 0.0333),
    // and dividing by the length 1.8484 gives the printed axis (0.992, 0.126, 0.018).
    m.def(
        "generalized_means_rotation",
        [](const MatIn& V, const MatIn& x_model, const VecIn& x_target,
           const std::vector<int>& x1_cols, bool x_categorical, int x_n_groups,
           const std::vector<int>& x_subset, bool has_y, const MatIn& y_model,
           const VecIn& y_target, const std::vector<int>& y1_cols, bool y_categorical,
           int y_n_groups, int n_lambda, int k_folds, double lasso_eps) {
            CallScope call("generalized_means_rotation");
            // The arguments are gathered by field name, which spares the core call a long
            // positional list. A new option needs a parameter, a name in the argument list and an
            // assignment here; without the assignment the caller's value would be accepted and
            // then ignored.
            zu::GeneralizedMeansParams params;
            params.x_model = to_mat(x_model);
            params.x_target = to_vec(x_target);
            params.x1_cols = to_index_vector(x1_cols);
            // An empty list stands for all rows, not for none. A caller who builds the subset from
            // a filter has to deal with a filter that matches nothing before calling, or the axis
            // will be computed from the whole table.
            params.x_subset = to_index_vector(x_subset);
            // The y arguments are converted whether or not has_y is set. A caller without a second
            // target must still pass values of the declared types, as the docstring example does
            // with np.zeros((0, 0)), np.zeros(0) and an empty list.
            params.y_model = to_mat(y_model);
            params.y_target = to_vec(y_target);
            params.y1_cols = to_index_vector(y1_cols);
            params.x_categorical = x_categorical;
            // Passed on even for a continuous target, where it is not used; the docstring example
            // gives 0. For a categorical target the count has to cover the labels, which run from
            // 0 to x_n_groups - 1, so three groups mean the labels 0, 1 and 2.
            params.x_n_groups = x_n_groups;
            params.has_y = has_y;
            params.y_categorical = y_categorical;
            params.y_n_groups = y_n_groups;
            // These three settings matter only for an axis whose model has covariates. lasso_eps
            // is a ratio, not a penalty: with the default 0.01 and a largest penalty of 2, the
            // path ends at 0.02. The docstring example has a one-column model with x1_cols equal
            // to [0], so no covariate is left, no Lasso runs and the defaults have no effect.
            params.n_lambda = n_lambda;
            params.k_folds = k_folds;
            params.lasso_eps = lasso_eps;
            // V stays outside params because it is the matrix being rotated, while params
            // describes the targets and the fit. The points are not centred on this path, unlike
            // in means_rotation, so a caller who wants centred axes must centre V beforehand.
            return rotation_to_dict(call.done(zu::generalized_means_rotation(to_mat(V), params)));
        },
        "V"_a, "x_model"_a, "x_target"_a, "x1_cols"_a, "x_categorical"_a, "x_n_groups"_a,
        "x_subset"_a, "has_y"_a, "y_model"_a, "y_target"_a, "y1_cols"_a, "y_categorical"_a,
        "y_n_groups"_a, "n_lambda"_a = 50, "k_folds"_a = 5, "lasso_eps"_a = 0.01,
        R"doc(Generalized Means Rotation (GMR) with Lasso-based covariate adjustment.

The x axis is the direction
in TAV space most explained by ``x_target`` after controlling for covariates
via Lasso (coordinate-descent, k-fold CV). The y axis is either a second GMR
axis (``has_y=True``) or the leading SVD of the x-deflated space.

All index lists (``x1_cols``, ``x_subset``, ``y1_cols``) are **0-based int**.
Pass an empty list ``[]`` for ``x_subset`` to use all rows.
Pass empty arrays/lists for all ``y_*`` arguments when ``has_y=False``.

The columns of a model matrix listed in its ``*1_cols`` are the target
columns; all others are covariates. With covariates, every point
dimension is regressed on the model columns by a Lasso that penalizes
only the covariates, its penalty chosen by k-fold cross-validation over
`n_lambda` penalties (folds by position, no randomness), and the part of
the points that the target columns explain is kept. Without covariates
the points are projected on the centred target. The axis is then the
covariance direction of these points on the centred target (continuous
target; it covaries positively with the target) or the leading
eigenvector of their between-group scatter (categorical target, labels
0 ... n_groups - 1 from the target values truncated toward zero; its
sign is the eigensolver's). For a categorical first target the second
axis is also made orthogonal to the difference of the means of groups 0
and 1. The points are used as passed in: no centring happens here. The
remaining axes come from `complete_rotation`.

Parameters
----------
V : ndarray of float64, shape (n_units, n_dims)
    TAV point matrix.
x_model : ndarray of float64, shape (n_units, p)
    Model matrix for the x axis: target columns and covariates.
x_target : ndarray of float64, shape (n_units,)
    Target variable of the x axis (group labels when categorical).
x1_cols : list of int
    0-based target column indices in `x_model`; the other columns are
    covariates. As many entries as `x_model` has columns means no
    covariates (no Lasso).
x_categorical : bool
    Read `x_target` as group labels instead of a continuous variable.
x_n_groups : int
    Number of groups (only used when ``x_categorical=True``; at least 2).
x_subset : list of int
    0-based row indices used for the x axis; ``[]`` uses all rows.
has_y : bool
    True computes a second GMR axis from the ``y_*`` arguments; False
    takes the leading SVD axis of the x-deflated points.
y_model : ndarray of float64, shape (n_units, p_y)
    As `x_model`, for the y axis (ignored when ``has_y=False``).
y_target : ndarray of float64, shape (n_units,)
    As `x_target` (ignored when ``has_y=False``).
y1_cols : list of int
    As `x1_cols` (ignored when ``has_y=False``).
y_categorical : bool
    As `x_categorical` (ignored when ``has_y=False``).
y_n_groups : int
    As `x_n_groups` (ignored when ``has_y=False``).
n_lambda : int, default 50
    Lambda path length.
k_folds : int, default 5
    Cross-validation folds for lambda selection.
lasso_eps : float, default 0.01
    lambda_min = lasso_eps * lambda_max.

`x_subset` restricts only the first axis; the second axis and the final
deflation use all rows. `n_lambda`, `k_folds` and `lasso_eps` are read
only where an axis has covariates; the number of folds is at least 2 and
at most one per two rows.

Returns
-------
dict
    RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',
    'SVD3', ..., 'SVDp']: ``"rotation"``, ndarray, shape
    (n_dims, n_dims), whose first two columns are the two axes;
    ``"eigenvalues"``, ndarray, shape (n_dims,), 0 for the first two
    axes; ``"column_names"``, list of str.

Raises
------
MemoryError
    The rotation cannot fit in memory: it is n_dims x n_dims whatever the
    number of units (a full basis), a few such matrices at the peak.
RuntimeError
    A continuous target without variance; a categorical target with
    fewer than 2 groups (the message names x_n_groups for either axis);
    an adjusted direction of zero length; a second axis with nothing left
    after it is made orthogonal to the first (always so with one
    dimension); an empty row selection.
ValueError
    `n_lambda` is negative or `lasso_eps` is not a positive finite number
    (where an axis has covariates); the data handed to an SVD hold a NaN
    or an infinity.
IndexError
    A row index of `x_subset` or a column index of ``*1_cols`` is out of
    range (negative indices included); or, for a categorical x target,
    `x_target` is longer than `V`.
TypeError
    An argument cannot be converted to its declared type.

References
----------
.. [1] R. Tibshirani (1996), Regression shrinkage and selection via the
   lasso, J. R. Statist. Soc. B 58(1), 267-288.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> V = np.array([[1.0, 0.2, 0.0], [0.8, -0.1, 0.3], [0.9, 0.4, -0.2],
...               [-1.0, 0.1, 0.1], [-0.7, -0.3, 0.2], [-1.1, 0.0, -0.3]])
>>> target = np.array([1.0, 1.0, 1.0, 0.0, 0.0, 0.0])
>>> gmr = zu_tav.generalized_means_rotation(
...     V, target[:, None], target, [0], False, 0, [],
...     False, np.zeros((0, 0)), np.zeros(0), [], False, 0)
>>> gmr["column_names"]
['GMR1', 'SVD2', 'SVD3']
>>> print(np.round(gmr["rotation"][:, 0], 3))
[0.992 0.126 0.018])doc");
}

// Adds the variant for tables with many more dimensions than units, where a square rotation is the
// main cost. With 10000 dimensions and 100 units, one full rotation takes 8 * 10000 * 10000 bytes,
// or 800 MB, while the thin one holds 10000 x 100 values, or 8 MB.
void bind_thin_svd(nb::module_& m) {
    m.def(
        "tav_svd_thin",
        [](const MatIn& points) {
            CallScope call("tav_svd_thin");
            // The rotation in this result need not be square, yet it goes through the same
            // rotation_to_dict as the others. Code that takes its column count for the number of
            // dimensions breaks here: 4 units in 10 dimensions give a 10 x 4 rotation, 4
            // eigenvalues and 4 labels. Multiplying points by it and back by its transpose
            // restores just the part lying in the span of those axes.
            return rotation_to_dict(call.done(zu::tav_svd_thin(to_mat(points))));
        },
        "points"_a,
        R"doc(Principal axes from the thin SVD: at most min(n_units, n_dims) axes.

The leading axes of ``tav_svd``, without the axes beyond the rank that
only a square rotation has: with more dimensions than units (p > n) the
decomposition costs time and memory proportional to n * p, where
``tav_svd`` builds the full p x p rotation.

Parameters
----------
points : ndarray of float64, shape (n_units, n_dims)
    The data, usually centred (it is not centred here).

Returns
-------
dict
    ``rotation``: ndarray of float64, shape (n_dims, r) with
    r = min(n_units, n_dims), the axes as orthonormal columns;
    ``eigenvalues``: ndarray of shape (r,), s**2 / (n_units - 1) in
    descending order (s**2 for a single unit); ``column_names``:
    ``["SVD1", ..., "SVDr"]``. The signs are those LAPACK returns. Axes
    with eigenvalue 0 (beyond the data's rank) span an arbitrary part of
    the null space; drop them when only the data's rank counts.

Raises
------
ValueError
    `points` contains NaN or Inf, or is too large for the SVD routine.
RuntimeError
    The SVD did not converge.
MemoryError
    The decomposition cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> rng = np.random.default_rng(0)
>>> wide = rng.normal(size=(4, 10))              # 4 units, 10 dimensions
>>> thin = zu_tav.tav_svd_thin(wide)
>>> thin["rotation"].shape, thin["column_names"][-1]
((10, 4), 'SVD4')
>>> full = zu_tav.tav_svd(wide)
>>> bool(np.allclose(thin["eigenvalues"], full["eigenvalues"][:4]))
True
>>> bool(np.allclose(np.abs(thin["rotation"]), np.abs(full["rotation"][:, :4])))
True)doc");
}


// Adds the variant for tables with many more units than dimensions. It relies on the identity X'X
// = R'R for the QR decomposition X = QR of the centred rows: Q drops out, so the small square R
// has the singular values and right singular vectors of X. For the 50 x 3 docstring example R is 3
// x 3. The eigenvalue divisor must still come from the number of units, 49 here, and not from the
// rows of R.
void bind_centred_svd(nb::module_& m) {
    m.def(
        "tav_svd_centred",
        [](const MatIn& line_weights, const VecIn& means) {
            CallScope call("tav_svd_centred");
            // The table is handed over with units as columns, so a 50 x 3 array is seen by the
            // core as 3 x 50, the opposite of the orientation used by tav_svd. Replacing
            // rows_as_columns by to_mat would swap units and dimensions. The means travel
            // separately because subtracting them here would build the centred copy this function
            // exists to avoid. They are taken as given, not checked against the actual column
            // means: other values shift the origin, and zeros give the plain SVD of the table.
            return rotation_to_dict(call.done(
                zu::tav_svd_centred(rows_as_columns(line_weights), to_vec(means))));
        },
        "line_weights"_a, "means"_a,
        R"doc(SVD rotation of the line weights less the means, without a centred copy.

What ``tav_svd(line_weights - means)`` gives, up to rounding and the signs
of the axes, for tables with more units than dimensions: the rows are
centred and reduced block by block to the triangular factor R of a QR
decomposition, whose SVD has the same singular values and right singular
vectors. Memory grows with n_dims**2 and a block of rows, not with the
table: the table is read where it lies.

Parameters
----------
line_weights : ndarray of float64, shape (n_units, n_dims)
    The rows to centre and rotate; n_units > n_dims.
means : ndarray of float64, shape (n_dims,)
    Subtracted from every row (zeros for no centring).

Returns
-------
dict
    As ``tav_svd``: ``"rotation"`` (n_dims x n_dims, column j the j-th
    axis), ``"eigenvalues"`` (s**2 / (n_units - 1)), ``"column_names"``
    (``['SVD1', ..., 'SVDp']``). The signs are the routine's.

Raises
------
ValueError
    NaN or Inf in either input, `means` not of length n_dims, no more
    units than dimensions (use ``tav_svd_thin``), or too many dimensions
    for the QR routine's 32-bit counts.
RuntimeError
    The decomposition failed.
MemoryError
    The decomposition cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> rng = np.random.default_rng(0)
>>> weights = rng.random((50, 3))
>>> means = weights.mean(axis=0)
>>> fast = zu_tav.kernels.tav_svd_centred(weights, means)
>>> full = zu_tav.tav_svd(weights - means)
>>> bool(np.allclose(fast["eigenvalues"], full["eigenvalues"], rtol=1e-12))
True
>>> bool(np.allclose(np.abs(fast["rotation"]), np.abs(full["rotation"]), atol=1e-12))
True)doc");
}

}  // namespace zu::bind
