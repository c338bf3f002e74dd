"""From unit networks to a fitted model: line weights, rotation, points, nodes, fit.

:func:`fit` takes an :class:`~zu_tav.accumulate.Accumulation` through the method's
standard steps, each one a kernel call, and returns a :class:`Model` whose every
result is a labelled pandas object.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd

from . import _libtav
from ._selection import metadata_column as _metadata_column
from ._selection import values_of
from ._validation import INT32_MAX, check_bool, check_int, check_probability
from .accumulate import Accumulation

__all__ = [
    "fit",
    "Model",
    "MeansRotation",
    "GeneralizedRotation",
    "NamedAxes",
    "EXACT_SPEARMAN_PAIRS",
    "SAMPLED_SPEARMAN_PAIRS",
]

#: Up to this many unit pairs (447 units) the Spearman correlation of the fit uses
#: every pair.
EXACT_SPEARMAN_PAIRS = 100_000
#: Above it, the correlation is taken on this many pairs drawn with a fixed seed: a
#: standard error of about 0.0046 * (1 - rho**2) about the all-pairs value, reported
#: per axis in ``fit_quality["spearman_se"]``.
SAMPLED_SPEARMAN_PAIRS = 50_000
#: A rotation whose axes depart from orthonormal by more than this is reported.
ORTHOGONALITY_TOLERANCE = 1e-8
#: SVD loadings whose magnitudes differ by less than this share of the largest are tied
#: for the sign rule; the first tied connection decides.
SIGN_TIE_TOLERANCE = 1e-9


@dataclass(frozen=True)
class MeansRotation:
    """The means rotation: one axis per contrast between two groups of units.

    Each axis runs through the means of two groups of units chosen by a metadata
    column, and points from group ``b`` toward group ``a``: on MR1, group ``a``'s
    mean minus group ``b``'s mean is positive (it is the distance between the two
    groups' mean line weights). The points are centred over every unit, so when
    every unit belongs to ``a`` or ``b`` group ``a``'s mean is positive and group
    ``b``'s negative; when other groups are present, both means may fall on the
    same side of 0. Several contrasts may be given as ``pairs``; the axes after
    the contrasts come from an SVD of what the contrasts leave.

    Parameters
    ----------
    by : column name
        The metadata column that defines the groups.
    a, b : value or list of values
        The units whose ``by`` value equals ``a`` (or is in the list) form the
        first group, those equal to ``b`` the second.
    pairs : list of (by, a, b), optional
        Further contrasts, each labelled MR2, MR3, ... in order.

    Examples
    --------
    >>> MeansRotation("condition", "treatment", "control")
    MeansRotation(by='condition', a='treatment', b='control', pairs=())
    """

    by: Hashable = None
    a: Any = None
    b: Any = None
    pairs: tuple = ()

    def __post_init__(self):
        op = "MeansRotation"
        if isinstance(self.pairs, (str, bytes)) or not isinstance(self.pairs, (list, tuple)):
            raise TypeError(f"{op}: pairs must be a list of (by, a, b) triples, "
                            f"not {type(self.pairs).__name__}")
        pairs = []
        for position, pair in enumerate(self.pairs):
            if isinstance(pair, (str, bytes)) or not isinstance(pair, (list, tuple)):
                raise TypeError(f"{op}: pairs[{position}] must be a (by, a, b) triple, "
                                f"not {type(pair).__name__}")
            if len(pair) != 3:
                raise ValueError(f"{op}: pairs[{position}] must be a (by, a, b) triple, "
                                 f"got {len(pair)} values")
            pairs.append(tuple(pair))
        object.__setattr__(self, "pairs", tuple(pairs))
        if self.by is None and (self.a is not None or self.b is not None or not pairs):
            raise ValueError(f"{op}: by must name the metadata column that defines the groups")
        for by, a, b in self.contrasts():
            _check_groups(by, a, b, op)

    def contrasts(self) -> list:
        """Every contrast as a ``(by, a, b)`` triple, the first one first."""
        first = [(self.by, self.a, self.b)] if self.by is not None else []
        return first + [tuple(p) for p in self.pairs]


def _check_groups(by, a, b, op: str) -> None:
    """Two non-empty groups of values of one column that share no value."""
    try:
        hash(by)
    except TypeError:
        raise TypeError(f"{op}: by must be a column name, not {type(by).__name__}") from None
    for name, value in (("a", a), ("b", b)):
        if value is None or (not values_of(value)):
            raise ValueError(f"{op}: group {name} of {by!r} names no value; give a value "
                             "or a list of values")
    shared = [v for v in values_of(a) if v in values_of(b)]
    if shared:
        raise ValueError(f"{op}: groups a and b of {by!r} share the values "
                         f"{', '.join(map(repr, shared))}; a unit cannot be in both groups")


@dataclass(frozen=True)
class GeneralizedRotation:
    """The generalized means rotation, with a Lasso covariate adjustment.

    GMR1 is the direction of the points that ``target`` explains once the
    ``covariates`` are accounted for (their Lasso penalty chosen by k-fold
    cross-validation); with ``second_target`` the second axis is found the same
    way (GMR2), else it is the leading SVD axis of what GMR1 leaves (SVD2).

    The model matrix is built from metadata columns: numeric columns as they are,
    others one-hot with their first level (in sorted order) dropped as reference.
    A numeric target is continuous unless ``categorical`` is set; a non-numeric one
    is categorical, its levels numbered 0, 1, ... in sorted order. Axes point
    toward larger target values (the later level of a categorical target).

    Parameters
    ----------
    target : column name
    covariates : list of column names, optional
    categorical : bool, optional
        Read the target as group labels. Default: True for non-numeric columns.
    second_target, second_covariates, second_categorical : optional
        The same for a second generalized axis.
    subset : boolean mask or list of unit positions, optional
        The units used for the first axis (default all).
    n_lambda, k_folds, lasso_eps
        The Lasso penalty path's length, the cross-validation folds and the
        smallest penalty as a fraction of the largest.

    Examples
    --------
    >>> GeneralizedRotation("condition", covariates=["experience"])  # doctest: +ELLIPSIS
    GeneralizedRotation(target='condition', covariates=('experience',), ...)
    """

    target: Hashable
    covariates: Sequence[Hashable] = ()
    categorical: Optional[bool] = None
    second_target: Optional[Hashable] = None
    second_covariates: Sequence[Hashable] = ()
    second_categorical: Optional[bool] = None
    subset: Any = None
    n_lambda: int = 50
    k_folds: int = 5
    lasso_eps: float = 0.01

    def __post_init__(self):
        op = "GeneralizedRotation"
        object.__setattr__(self, "covariates", tuple(values_of(self.covariates)) if self.covariates is not None else ())
        object.__setattr__(
            self, "second_covariates",
            tuple(values_of(self.second_covariates)) if self.second_covariates is not None else (),
        )
        if self.target is None:
            raise ValueError(f"{op}: target must name a metadata column")
        for name in ("target", "second_target"):
            try:
                hash(getattr(self, name))
            except TypeError:
                raise TypeError(f"{op}: {name} must be a column name, not "
                                f"{type(getattr(self, name)).__name__}") from None
        for target, covariates, name in ((self.target, self.covariates, "covariates"),
                                         (self.second_target, self.second_covariates,
                                          "second_covariates")):
            if target is not None and target in covariates:
                raise ValueError(f"{op}: {target!r} is the target and cannot also be "
                                 f"one of the {name}")
        if self.second_target is None and self.second_covariates:
            raise ValueError(f"{op}: second_covariates need a second_target")
        for name in ("categorical", "second_categorical"):
            if getattr(self, name) is not None:
                check_bool(getattr(self, name), name, op)
        object.__setattr__(self, "n_lambda", check_int(self.n_lambda, "n_lambda", op, low=1,
                                                       high=INT32_MAX))
        object.__setattr__(self, "k_folds", check_int(self.k_folds, "k_folds", op, low=2,
                                                      high=INT32_MAX))
        object.__setattr__(self, "lasso_eps", check_probability(self.lasso_eps, "lasso_eps", op))
        if self.subset is not None:
            _subset_positions(self.subset, None, op)

    def units(self, n_units: int) -> list:
        """The positions of the units the first axis is fitted on (every unit when no subset)."""
        if self.subset is None:
            return list(range(n_units))
        return _subset_positions(self.subset, n_units, "fit")


def _subset_positions(subset, n_units: Optional[int], op: str) -> list:
    """A boolean mask or a list of unit positions as sorted positions; never empty.

    With ``n_units`` None only what the subset says of itself is checked.
    """
    if isinstance(subset, (str, bytes)) or not hasattr(subset, "__len__"):
        raise TypeError(f"{op}: subset must be a boolean mask or a list of unit positions, "
                        f"not {type(subset).__name__}")
    chosen = np.asarray(subset)
    if chosen.ndim != 1:
        raise ValueError(f"{op}: subset must be one-dimensional, got shape {chosen.shape}")
    if chosen.dtype == bool:
        if n_units is not None and chosen.size != n_units:
            raise ValueError(f"{op}: the subset mask has {chosen.size} entries, but the "
                             f"model has {n_units} units")
        positions = np.flatnonzero(chosen)
    elif chosen.size == 0 or np.issubdtype(chosen.dtype, np.integer):
        positions = chosen.astype(np.int64)
        if positions.size and positions.min() < 0:
            raise ValueError(f"{op}: subset positions must be >= 0, got {int(positions.min())}")
        if n_units is not None and positions.size and positions.max() >= n_units:
            raise ValueError(f"{op}: subset position {int(positions.max())} is out of range: "
                             f"the model has {n_units} units (positions 0 to {n_units - 1})")
        if np.unique(positions).size != positions.size:
            raise ValueError(f"{op}: subset lists a unit position more than once")
    else:
        raise TypeError(f"{op}: subset must be a boolean mask or a list of int unit positions, "
                        f"not an array of {chosen.dtype}")
    if positions.size == 0:
        raise ValueError(f"{op}: subset selects no unit; give None to use every unit")
    return np.sort(positions).tolist()


@dataclass(frozen=True)
class NamedAxes:
    """Axes given by the analyst, kept exactly, completed by an SVD of the rest.

    Parameters
    ----------
    axes : pandas.DataFrame or array of shape (n_connections, k)
        One unit-length axis per column, over the connections (a DataFrame is
        aligned to the connection labels by its index). Its column labels name
        the axes (else ``labels``, else ``Axis1``, ``Axis2``, ...).
    labels : list of str, optional

    Examples
    --------
    >>> import numpy as np
    >>> NamedAxes(np.eye(3)[:, :1], labels=["first"]).labels
    ['first']
    """

    axes: Any
    labels: Optional[Sequence[str]] = None

    def __post_init__(self):
        op = "NamedAxes"
        axes = self.axes
        if isinstance(axes, (pd.Series, pd.DataFrame)):
            values = axes.to_numpy()
        elif isinstance(axes, (str, bytes)) or not hasattr(axes, "__len__"):
            raise TypeError(f"{op}: axes must be a DataFrame or an array of shape "
                            f"(n_connections, k), not {type(axes).__name__}")
        else:
            values = np.asarray(axes)
        if values.dtype == object or not (np.issubdtype(values.dtype, np.number)
                                          and not np.issubdtype(values.dtype, np.complexfloating)):
            try:
                values = values.astype(np.float64)
            except (TypeError, ValueError):
                raise TypeError(f"{op}: axes must hold real numbers, not {values.dtype}") from None
        if values.ndim == 1:
            values = values[:, None]
        if values.ndim != 2:
            raise ValueError(f"{op}: axes must be 2-dimensional (connections x axes), "
                             f"got shape {values.shape}")
        n_rows, k = values.shape
        if k == 0:
            raise ValueError(f"{op}: axes has no column; give at least one axis")
        if not np.isfinite(values).all():
            raise ValueError(f"{op}: axes must not contain NaN or infinite values")
        if k > n_rows and not isinstance(axes, (pd.Series, pd.DataFrame)):
            raise ValueError(f"{op}: {k} axes over {n_rows} connections; there can be at most "
                             "one axis per connection (the rows are connections, the columns axes)")
        if self.labels is not None:
            if isinstance(self.labels, str) or not hasattr(self.labels, "__len__"):
                raise TypeError(f"{op}: labels must be a list of str, not "
                                f"{type(self.labels).__name__}")
            labels = list(self.labels)
            if len(labels) != k:
                raise ValueError(f"{op}: {k} axes but {len(labels)} labels")
            if len(set(map(str, labels))) != k:
                raise ValueError(f"{op}: the labels must differ from each other")
            object.__setattr__(self, "labels", labels)


def _check_rotation(rotation) -> Any:
    if isinstance(rotation, str):
        if rotation.lower() == "svd":
            return "svd"
        if rotation.lower() == "means":
            raise ValueError(
                "fit: rotation='means' needs the groups: use zu_tav.MeansRotation(by, a, b)"
            )
        raise ValueError(f"fit: unknown rotation {rotation!r}; use 'svd', MeansRotation, "
                         "GeneralizedRotation or NamedAxes")
    if isinstance(rotation, (MeansRotation, GeneralizedRotation, NamedAxes)):
        return rotation
    raise TypeError(f"fit: rotation must be 'svd', a MeansRotation, a GeneralizedRotation or "
                    f"NamedAxes, not {type(rotation).__name__}")


def _check_generalized(g: GeneralizedRotation, rows: list, x_target: np.ndarray,
                       y_target: Optional[np.ndarray]) -> None:
    """Refuse what would leave the generalized rotation without a direction."""
    if len(rows) < 2:
        raise ValueError(f"fit: GeneralizedRotation's subset selects {len(rows)} unit; "
                         "the first axis needs at least 2")
    for column, values in ((g.target, x_target[rows]), (g.second_target, y_target)):
        if values is not None and np.ptp(values) == 0:
            among = "the units of the subset" if column == g.target and g.subset is not None \
                else "the units"
            raise ValueError(f"fit: GeneralizedRotation's target {column!r} takes a single "
                             f"value among {among}; an axis needs a target that varies")
    if (g.covariates or g.second_covariates) and g.k_folds > len(rows):
        raise ValueError(f"fit: GeneralizedRotation's k_folds={g.k_folds} is more than the "
                         f"{len(rows)} units it is fitted on; lower k_folds")


def _note(notes: list, sentence: str) -> None:
    """Record a finding of the fit on the model and issue it as a warning, once."""
    notes.append(sentence)
    warnings.warn(f"fit: {sentence}", RuntimeWarning, stacklevel=3)


def _line_weights(counts: np.ndarray, normalize: bool) -> np.ndarray:
    if not normalize:
        return counts.astype(np.float64, copy=True)
    norms = np.sqrt(np.einsum("ij,ij->i", counts, counts))
    out = np.zeros_like(counts, dtype=np.float64)
    nonzero = norms > 0
    np.divide(counts, norms[:, None], out=out, where=nonzero[:, None])
    return out


def _group_rows(metadata: pd.DataFrame, by, value, op: str) -> list:
    column = _metadata_column(metadata, by, op)
    mask = column.isin(values_of(value)).to_numpy()
    if not mask.any():
        present = ", ".join(map(repr, pd.unique(column)[:10]))
        raise ValueError(f"{op}: no unit has {by!r} equal to {value!r} (values: {present})")
    return np.flatnonzero(mask).tolist()


def _svd_signs(rotation: np.ndarray, columns: Sequence[int]) -> None:
    """Each given axis flipped, in place, so that its largest-magnitude loading is positive.

    Loadings within :data:`SIGN_TIE_TOLERANCE` (relative) of the largest magnitude count
    as tied, and the first of them in connection order decides: an SVD computed from the
    units in another order differs in the last bits, which must not decide the sign.
    """
    for j in columns:
        axis = rotation[:, j]
        if not axis.size:
            continue
        magnitude = np.abs(axis)
        largest = float(magnitude.max())
        if largest == 0.0:
            continue
        decisive = int(np.flatnonzero(magnitude >= largest * (1.0 - SIGN_TIE_TOLERANCE))[0])
        if axis[decisive] < 0:
            rotation[:, j] = -axis


def _design(metadata: pd.DataFrame, target, covariates, categorical, op: str):
    """Model matrix, target values, target column positions, categorical flag, groups."""
    column = _metadata_column(metadata, target, op)
    if column.isna().any():
        raise ValueError(f"{op}: target column {target!r} has missing values")
    numeric = pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column)
    is_categorical = (not numeric) if categorical is None else bool(categorical)
    if is_categorical:
        levels = sorted(pd.unique(column), key=lambda v: (str(type(v)), v))
        codes = pd.Categorical(column, categories=levels).codes.astype(np.float64)
        if len(levels) < 2:
            raise ValueError(f"{op}: target column {target!r} has only one level, {levels[0]!r}")
        target_values = codes
        target_block = pd.get_dummies(
            pd.Categorical(column, categories=levels), prefix=str(target), drop_first=True, dtype=float
        ).to_numpy()
        n_groups = len(levels)
    else:
        target_values = column.to_numpy(dtype=np.float64)
        target_block = target_values[:, None]
        n_groups = 0
    blocks = [target_block]
    for name in covariates:
        cov = _metadata_column(metadata, name, op)
        if cov.isna().any():
            raise ValueError(f"{op}: covariate column {name!r} has missing values")
        if pd.api.types.is_numeric_dtype(cov) and not pd.api.types.is_bool_dtype(cov):
            blocks.append(cov.to_numpy(dtype=np.float64)[:, None])
        else:
            dummies = pd.get_dummies(cov.astype("category"), drop_first=True, dtype=float)
            blocks.append(dummies.to_numpy())
    model = np.column_stack(blocks) if blocks else np.zeros((len(metadata), 0))
    target_cols = list(range(target_block.shape[1]))
    return model, target_values, target_cols, is_categorical, n_groups


def _orient_toward(rotation: np.ndarray, j: int, centred: np.ndarray, values: np.ndarray,
                   rows=None) -> None:
    """Flip axis j so that the points' projections grow with the given values."""
    scores = centred @ rotation[:, j]
    if rows is not None:
        scores, values = scores[rows], values[rows]
    v = values - values.mean()
    if float(np.dot(scores - scores.mean(), v)) < 0:
        rotation[:, j] = -rotation[:, j]


def _rotate(rotation, centred: np.ndarray, metadata: pd.DataFrame, labels: list):
    """The rotation matrix, its eigenvalues and axis labels, with the sign rule applied."""
    if rotation == "svd":
        r, eigenvalues, names = _svd_axes(centred)
        _svd_signs(r, range(r.shape[1]))
        return r, eigenvalues, names

    if isinstance(rotation, MeansRotation):
        contrasts = rotation.contrasts()
        if not contrasts:
            raise ValueError("fit: MeansRotation needs a metadata column and two groups")
        pairs = [(_group_rows(metadata, by, a, "fit"), _group_rows(metadata, by, b, "fit"))
                 for by, a, b in contrasts]
        result = _libtav.means_rotation(centred, pairs)
        r = np.array(result["rotation"], dtype=np.float64)
        k = len(pairs)
        for j, (rows_a, rows_b) in enumerate(pairs):
            direction = centred[rows_a].mean(axis=0) - centred[rows_b].mean(axis=0)
            if float(direction @ r[:, j]) < 0:
                r[:, j] = -r[:, j]
        _svd_signs(r, range(k, r.shape[1]))
        return r, np.asarray(result["eigenvalues"]), list(result["column_names"])

    if isinstance(rotation, GeneralizedRotation):
        g = rotation
        x_model, x_target, x_cols, x_cat, x_groups = _design(
            metadata, g.target, g.covariates, g.categorical, "fit")
        rows = g.units(len(centred))
        subset = rows if g.subset is not None else []
        has_y = g.second_target is not None
        if has_y:
            y_model, y_target, y_cols, y_cat, y_groups = _design(
                metadata, g.second_target, g.second_covariates, g.second_categorical, "fit")
        else:
            y_model, y_target, y_cols, y_cat, y_groups = np.zeros((0, 0)), np.zeros(0), [], False, 0
        _check_generalized(g, rows, x_target, y_target if has_y else None)
        try:
            result = _libtav.generalized_means_rotation(
                centred, x_model, x_target, x_cols, x_cat, x_groups, subset,
                has_y, y_model, y_target, y_cols, y_cat, y_groups,
                n_lambda=g.n_lambda, k_folds=g.k_folds, lasso_eps=g.lasso_eps,
            )
        except RuntimeError as error:
            # What is left: the adjusted target explains no direction of the points.
            raise ValueError(f"fit: GeneralizedRotation found no axis ({error}); the target "
                             "may be fully explained by the covariates") from error
        r = np.array(result["rotation"], dtype=np.float64)
        _orient_toward(r, 0, centred, x_target, subset or None)
        if has_y:
            _orient_toward(r, 1, centred, y_target)
            _svd_signs(r, range(2, r.shape[1]))
        else:
            _svd_signs(r, range(1, r.shape[1]))
        return r, np.asarray(result["eigenvalues"]), list(result["column_names"])

    # Named axes: kept exactly as given, signs included.
    axes = rotation.axes
    names = list(rotation.labels) if rotation.labels is not None else None
    if isinstance(axes, pd.Series):
        axes = axes.to_frame()
    if isinstance(axes, pd.DataFrame):
        missing = [c for c in labels if c not in axes.index]
        if missing:
            raise ValueError(f"fit: NamedAxes has no loading for the connections {missing[:5]}")
        if names is None:
            names = [str(c) for c in axes.columns]
        axes = axes.loc[labels].to_numpy(dtype=np.float64)
    axes = np.array(axes, dtype=np.float64)
    if axes.ndim == 1:
        axes = axes[:, None]
    if axes.shape[0] != len(labels):
        raise ValueError(
            f"fit: NamedAxes has {axes.shape[0]} rows, but the model has {len(labels)} connections"
        )
    if axes.shape[1] > len(labels):
        raise ValueError(f"fit: NamedAxes has {axes.shape[1]} axes, but the model has only "
                         f"{len(labels)} connections: at most one axis per connection")
    if names is None:
        names = [f"Axis{j + 1}" for j in range(axes.shape[1])]
    if len(names) != axes.shape[1]:
        raise ValueError(f"fit: NamedAxes has {axes.shape[1]} axes but {len(names)} labels")
    lengths = np.linalg.norm(axes, axis=0)
    if not np.allclose(lengths, 1.0, atol=1e-8):
        raise ValueError(
            "fit: every named axis must have length 1; lengths are "
            + ", ".join(f"{v:.6g}" for v in lengths)
        )
    result = _libtav.complete_rotation(centred, axes, names)
    r = np.array(result["rotation"], dtype=np.float64)
    _svd_signs(r, range(axes.shape[1], r.shape[1]))
    return r, np.asarray(result["eigenvalues"]), list(result["column_names"])


def _spearman(points: np.ndarray, centroids: np.ndarray, seed: int = 0) -> dict:
    """Spearman correlation of the pairwise differences per axis, exact or on a seeded
    sample of pairs (the kernel's dict: rho, standard_error, pairs, sampled)."""
    return _libtav.pairwise_spearman(points, centroids, max_exact_pairs=EXACT_SPEARMAN_PAIRS,
                                     sample_pairs=SAMPLED_SPEARMAN_PAIRS, seed=seed)


def _svd_axes(centred: np.ndarray):
    """The SVD rotation: every axis of ``tav_svd`` when the units outnumber the
    connections, else the thin decomposition's axes up to the data's rank."""
    n, p = centred.shape
    if p <= n:
        result = _libtav.tav_svd(centred)
        return (np.array(result["rotation"], dtype=np.float64), np.asarray(result["eigenvalues"]),
                list(result["column_names"]))
    # Wider than tall: the axes beyond the rank carry no variance and would cost
    # p x p; the rank is counted as NumPy's matrix_rank counts it.
    result = _libtav.tav_svd_thin(centred)
    eigenvalues = np.asarray(result["eigenvalues"])
    singular = np.sqrt(eigenvalues * max(n - 1, 1))
    tolerance = singular[:1].max(initial=0.0) * max(n, p) * np.finfo(np.float64).eps
    rank = int(np.count_nonzero(singular > tolerance))
    return (np.array(result["rotation"][:, :rank], dtype=np.float64), eigenvalues[:rank].copy(),
            list(result["column_names"])[:rank])


@dataclass(frozen=True, eq=False)
class Model:
    """A fitted network model; every result a labelled pandas object.

    Attributes
    ----------
    accumulation : Accumulation
        What the model was fitted from.
    line_weights : pandas.DataFrame
        Units x connections: each unit's counts divided by their Euclidean norm
        (a unit without connections keeps zeros), or the counts when not normalised.
    column_means : pandas.Series
        The means subtracted from the line weights (zeros when not centred).
    rotation : pandas.DataFrame
        Connections x axes: one axis per column, labelled ``SVD1``, ``MR1``,
        ``GMR1``, ... by the rotation. The SVD rotation of data with more
        connections than units has only as many axes as the centred line
        weights' rank; the other rotations have one axis per connection.
    eigenvalues : pandas.Series
        The rotation's own axis variances (0 for named and contrast axes).
    points : pandas.DataFrame
        Units x axes: the centred line weights times the rotation.
    nodes : pandas.DataFrame
        Codes x axes: the node positions fitted to the points.
    centroids : pandas.DataFrame
        Units x axes: the node-weighted means of the nodes.
    variance : pandas.Series
        Per axis, the points' variance along it as a share of the centred line
        weights' total variance.
    fit_quality : pandas.DataFrame
        Per axis: ``pearson`` with ``pearson_low`` and ``pearson_high`` (the
        confidence interval) and ``spearman``, the correlations between the
        points' and the centroids' pairwise differences (the earlier unit minus
        the later); ``spearman_pairs`` the number of pairs it used,
        ``spearman_sampled`` whether they were a seeded random sample of
        :data:`SAMPLED_SPEARMAN_PAIRS` pairs (above :data:`EXACT_SPEARMAN_PAIRS`),
        and ``spearman_se`` the standard error of such a sampled value about the
        all-pairs one, (1 - rho²)·sqrt(1.06 / (pairs - 3)) (0 when exact).
    rotation_orthogonality : float
        The largest departure of the rotation's columns from orthonormal,
        max |RᵀR − I|.
    metadata : pandas.DataFrame
        The accumulation's metadata, one row per unit.
    settings : dict
        The rotation and options the model was fitted with.
    warnings : list of str
        What the fit found that a reader of its results should know, one short
        sentence per kind, with counts, in the order found (each was also issued
        as a ``RuntimeWarning`` beginning "fit: "): units without any connection,
        codes without weight in any unit, node positions from a singular system,
        axes that are not orthonormal. Empty when there was nothing to say.

    Sign rule
    ---------
    Every axis has a sign fixed by the data alone, the same on every machine: a
    means axis points from group ``b`` toward group ``a``, a generalized axis
    toward larger target values, and every SVD axis so that its
    largest-magnitude loading is positive (loadings within a relative 1e-9 of the
    largest are tied, and the first such connection decides, so the order of the
    units does not). Named axes keep the given signs.
    """

    accumulation: Accumulation
    line_weights: pd.DataFrame
    column_means: pd.Series
    rotation: pd.DataFrame
    eigenvalues: pd.Series
    points: pd.DataFrame
    nodes: pd.DataFrame
    centroids: pd.DataFrame
    variance: pd.Series
    fit_quality: pd.DataFrame
    rotation_orthogonality: float
    settings: dict = field(default_factory=dict)
    warnings: list = field(default_factory=list)

    @property
    def metadata(self) -> pd.DataFrame:
        """The units' metadata (one row per unit, the points' index)."""
        return self.accumulation.metadata

    @property
    def codes(self) -> list:
        return self.accumulation.codes

    @property
    def ordered(self) -> bool:
        return self.accumulation.ordered

    @property
    def axes(self) -> list:
        """The axis labels, in order."""
        return list(self.rotation.columns)

    def project(self, other: Accumulation) -> pd.DataFrame:
        """Place new units into this model's space.

        The new units' counts are normalised as the model's were, centred by the
        model's column means and rotated by the model's rotation.

        Parameters
        ----------
        other : Accumulation
            Accumulated with the same codes and network kind as the model.

        Returns
        -------
        pandas.DataFrame
            The new units' points, units x axes.

        Raises
        ------
        ValueError
            When the codes or the network kind differ from the model's.
        """
        if list(other.codes) != list(self.codes) or other.ordered != self.ordered:
            raise ValueError(
                "project: the accumulation has codes "
                f"{other.codes} ({'ordered' if other.ordered else 'undirected'}), "
                f"the model {self.codes} ({'ordered' if self.ordered else 'undirected'})"
            )
        lw = _line_weights(other.connection_counts.to_numpy(dtype=np.float64),
                           self.settings.get("normalize", True))
        centred = lw - self.column_means.to_numpy()
        return pd.DataFrame(centred @ self.rotation.to_numpy(), index=other.connection_counts.index,
                            columns=self.rotation.columns)

    def display_nodes(self, mode: str = "equal", axes=(0, 1)) -> pd.DataFrame:
        """Nodes moved onto a circle in the plane of two axes, for display.

        Parameters
        ----------
        mode : {"equal", "radial"}
            ``"equal"`` spaces the nodes evenly in their order around the origin;
            ``"radial"`` moves each node out along its own ray.
        axes : pair of int or str
            The plane's two axes, by position or label.

        Returns
        -------
        pandas.DataFrame
            Codes x axes; only the two chosen columns differ from :attr:`nodes`.
        """
        dim_x, dim_y = (self._axis_position(a) for a in axes)
        moved = _libtav.move_nodes_to_unit_circle(
            self.line_weights.to_numpy(dtype=np.float64), self.nodes.to_numpy(dtype=np.float64),
            dim_x, dim_y, mode,
            directed=self.ordered)
        return pd.DataFrame(moved["nodes"], index=self.nodes.index, columns=self.nodes.columns)

    def _axis_position(self, axis) -> int:
        if isinstance(axis, (int, np.integer)) and not isinstance(axis, bool):
            if not 0 <= axis < len(self.axes):
                raise ValueError(f"axis {axis} is out of range: the model has {len(self.axes)} axes")
            return int(axis)
        if axis in self.axes:
            return self.axes.index(axis)
        raise ValueError(f"no axis {axis!r}; the model's axes are {self.axes[:6]}...")

    def summary(self) -> str:
        """A printable summary: data, rotation, variance and fit per leading axis."""
        acc = self.accumulation
        lead = self.axes[: min(4, len(self.axes))]
        table = pd.DataFrame({
            "variance": self.variance[lead],
            "pearson": self.fit_quality.loc[lead, "pearson"],
            "spearman": self.fit_quality.loc[lead, "spearman"],
        })
        lines = [
            "Network model",
            f"  units: {acc.n_units}   codes: {len(acc.codes)}   connections: "
            f"{acc.connection_counts.shape[1]} ({'ordered' if acc.ordered else 'undirected'})",
            f"  rotation: {_describe(self.settings.get('rotation'))}   normalize: "
            f"{self.settings.get('normalize')}   center: {self.settings.get('center')}",
            "",
            table.to_string(float_format=lambda v: f"{v:.3f}"),
        ]
        return "\n".join(lines)

    def __repr__(self) -> str:
        return (f"Model({self.accumulation.n_units} units, {len(self.axes)} axes "
                f"{self.axes[:3]}..., rotation={_describe(self.settings.get('rotation'))})")

    def compare(self, by, a, b, axes=None, *, paired_by=None, permutations: int = 0,
                seed: int = 0) -> pd.DataFrame:
        """Compare two groups of units on each axis; see :func:`zu_tav.stats.compare`."""
        from .stats import compare

        return compare(self, by, a, b, axes=axes, paired_by=paired_by,
                       permutations=permutations, seed=seed)

    def excerpts(self, connection: str, units=None, n: Optional[int] = 5, *,
                 seed: Optional[int] = 0) -> pd.DataFrame:
        """The lines that produced a connection, spread across the corpus; see
        :func:`zu_tav.excerpts.excerpts`."""
        from .excerpts import excerpts

        return excerpts(self, connection, units=units, n=n, seed=seed)

    def report(self, out, **options):
        """Write this model's report folder; see :func:`zu_tav.report.report`.

        Examples
        --------
        >>> import os, tempfile
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> page = zu_tav.fit(acc).report(os.path.join(tempfile.mkdtemp(), "r"), dpi=50)
        >>> page.name
        'report.html'
        """
        from .report import report

        return report(self, out, **options)


def _describe(rotation) -> str:
    """A short description of a rotation choice, for summaries and reports."""
    if isinstance(rotation, MeansRotation):
        return "means: " + "; ".join(f"{by} {a!r} vs {b!r}" for by, a, b in rotation.contrasts())
    if isinstance(rotation, GeneralizedRotation):
        text = f"generalized: {rotation.target}"
        if rotation.covariates:
            text += " adjusted for " + ", ".join(map(str, rotation.covariates))
        if rotation.second_target is not None:
            text += f"; second {rotation.second_target}"
        return text
    if isinstance(rotation, NamedAxes):
        return "named axes"
    return str(rotation)


def fit(
    accumulation: Accumulation,
    rotation: Union[str, MeansRotation, GeneralizedRotation, NamedAxes] = "svd",
    normalize: bool = True,
    center: bool = True,
    conf_level: float = 0.95,
) -> Model:
    """Fit the network model of an accumulation.

    The steps, each the method's standard:

    1. ``line_weights``: each unit's connection counts divided by their Euclidean
       norm (when ``normalize``; a unit without connections keeps zeros).
    2. The line weights centred by their column means (when ``center``) and
       rotated: ``"svd"`` (the SVD rotation), :class:`MeansRotation`,
       :class:`GeneralizedRotation` or :class:`NamedAxes`. With more connections
       than units the SVD rotation comes from the thin decomposition and keeps
       only the axes up to the centred line weights' rank (at most units - 1),
       so its time and memory grow with units x connections; the other
       rotations build a full connections x connections rotation, whose memory
       grows with the square of the connections (a size that cannot fit is a
       ``MemoryError`` naming the step).
    3. A deterministic sign for every axis: a means axis points from group ``b``
       toward group ``a`` (``a``'s mean minus ``b``'s is positive on it), a generalized axis toward larger target values, an SVD
       axis so that its largest-magnitude loading is positive (near-ties, within a
       relative 1e-9, go to the first connection in column order).
    4. ``points``: the centred line weights times the rotation.
    5. ``nodes`` and ``centroids``: node positions fitted to the points over every
       axis (the directed form for ordered networks).
    6. ``variance``: the points' variance along each axis as a share of the
       centred line weights' total variance.
    7. ``fit_quality``: per axis, the Pearson correlation between the points' and
       the centroids' pairwise differences with its confidence interval, and their
       Spearman correlation (exact up to :data:`EXACT_SPEARMAN_PAIRS` pairs, else
       on a seeded random sample of :data:`SAMPLED_SPEARMAN_PAIRS` pairs, which the
       result records with the sample's standard error).

    Parameters
    ----------
    accumulation : Accumulation
        From :func:`zu_tav.accumulate`.
    rotation : "svd", MeansRotation, GeneralizedRotation or NamedAxes
    normalize : bool, default True
    center : bool, default True
    conf_level : float, default 0.95
        The confidence level of the Pearson intervals.

    Returns
    -------
    Model

    Raises
    ------
    TypeError
        An argument of the wrong type: ``accumulation`` not an Accumulation,
        ``rotation`` not one of the choices, ``normalize`` or ``center`` not a
        bool, ``conf_level`` not a number.
    ValueError
        An unknown rotation name, ``conf_level`` outside (0, 1), an accumulation
        without connection columns or in which no unit has any connection, a
        metadata column or group value that does not occur, groups whose means
        coincide, a generalized rotation whose target does not vary over the
        units it is fitted on (or whose subset reaches past the units, or whose
        ``k_folds`` exceeds them), named axes that do not fit.
    MemoryError
        A step whose peak does not fit in the memory the process can use, named in
        the message (for example a full rotation of very many connections).

    Warns
    -----
    RuntimeWarning
        Once for each kind of finding also recorded in :attr:`Model.warnings`:
        units without any connection, codes without weight, a singular system
        for the node positions, and axes that depart from orthonormal by more
        than 1e-8 (the generalized rotation's second axis in general does),
        with the angle.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> table = synthetic_corpus(seed=1)
    >>> acc = zu_tav.accumulate(table, units="speaker", conversation="conversation",
    ...                         codes=CODES, window_back=3)
    >>> model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    >>> model.axes[:3]
    ['MR1', 'SVD2', 'SVD3']
    >>> means = model.points.groupby(model.metadata["condition"])["MR1"].mean()
    >>> bool(means["treatment"] > 0 > means["control"])
    True
    """
    if not isinstance(accumulation, Accumulation):
        raise TypeError(f"fit: accumulation must be an Accumulation from zu_tav.accumulate, not "
                        f"{type(accumulation).__name__}")
    choice = _check_rotation(rotation)
    normalize = check_bool(normalize, "normalize", "fit")
    center = check_bool(center, "center", "fit")
    conf_level = check_probability(conf_level, "conf_level", "fit")
    counts_frame = accumulation.connection_counts
    labels = list(counts_frame.columns)
    counts = counts_frame.to_numpy(dtype=np.float64)
    n_units, n_connections = counts.shape
    if n_units < 2:
        raise ValueError(f"fit: a model needs at least 2 units, the accumulation has {n_units}")
    if n_connections == 0:
        raise ValueError(f"fit: the accumulation has no connection columns: a network needs at "
                         f"least 2 codes{'' if accumulation.ordered else ' (or ordered=True)'}, "
                         f"it has {len(accumulation.codes)}")
    notes: list = []
    empty = ~counts.any(axis=1)
    if empty.all():
        one_line = accumulation.window_back == 1 and accumulation.window_forward == 0
        raise ValueError(
            f"fit: no unit has any connection: all {n_units} networks are empty, so there is "
            "nothing to place. "
            + ("A window of one line pairs a line only with itself (window_back=1); try "
               "window_back=2 or more." if one_line else
               "No two codes occur together within a window; check the code columns, or try "
               "a longer window_back.")
        )
    if empty.any():
        _note(notes, f"{int(empty.sum())} of {n_units} units have no connection (empty "
                     "networks); their points all sit at the place of an empty network")
    touched = np.zeros(len(accumulation.codes))
    source, target = (np.asarray(k, dtype=np.int64) for k in accumulation.key)
    column_weight = np.abs(counts).sum(axis=0)
    np.add.at(touched, source, column_weight)
    np.add.at(touched, target, column_weight)
    silent = [str(code) for code, w in zip(accumulation.codes, touched) if w == 0]
    if silent:
        _note(notes, f"{len(silent)} of {len(accumulation.codes)} codes "
                     f"{'has' if len(silent) == 1 else 'have'} no weight in any unit "
                     f"({', '.join(silent)}); {'its node sits' if len(silent) == 1 else 'their nodes sit'} at 0")
    lw = _line_weights(counts, normalize)
    means = lw.mean(axis=0) if center else np.zeros(n_connections)
    centred = lw - means

    r, eigenvalues, axis_names = _rotate(choice, centred, accumulation.metadata, labels)
    points = centred @ r

    gram = r.T @ r
    departure = float(np.max(np.abs(gram - np.eye(gram.shape[0])))) if gram.size else 0.0
    if departure > ORTHOGONALITY_TOLERANCE:
        off = np.abs(gram - np.diag(np.diag(gram)))
        i, j = np.unravel_index(int(np.argmax(off)), off.shape)
        cosine = gram[i, j] / math.sqrt(gram[i, i] * gram[j, j])
        angle = math.degrees(math.acos(max(-1.0, min(1.0, cosine))))
        _note(notes, f"the rotation's axes are not orthonormal: {axis_names[i]} and "
                     f"{axis_names[j]} are {angle:.4f} degrees apart (largest departure of RᵀR "
                     f"from the identity {departure:.3g}); points on them are not independent "
                     "coordinates")

    num_dims = points.shape[1]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        if accumulation.ordered:
            positions = _libtav.directed_node_positions(lw, points, num_dims)
        else:
            positions = _libtav.node_positions(lw, points, num_dims)
    if not silent and any("singular" in str(w.message) for w in caught):
        # Codes without weight make the system singular too; they are noted above.
        _note(notes, "the node positions' least-squares system is singular: some codes' weights "
                     "are linearly dependent across the units; their nodes are the minimum-norm "
                     "solution")
    for w in caught:
        if "singular" not in str(w.message):
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)

    total = float(centred.var(axis=0, ddof=1).sum()) if n_units > 1 else 0.0
    share = points.var(axis=0, ddof=1) / total if total > 0 else np.zeros(num_dims)

    centroids = np.asarray(positions["centroids"])
    if n_units >= 3:
        correlation = _libtav.tav_correlation(points, centroids, conf_level)
    else:
        # Two units make a single pair of differences: no correlation is defined.
        correlation = np.full((num_dims, 3), np.nan)
    spearman = _spearman(points, centroids)

    unit_index = counts_frame.index
    axes_index = pd.Index(axis_names, name="axis")
    return Model(
        accumulation=accumulation,
        line_weights=pd.DataFrame(lw, index=unit_index, columns=labels),
        column_means=pd.Series(means, index=labels, name="mean"),
        rotation=pd.DataFrame(r, index=pd.Index(labels, name="connection"), columns=axes_index),
        eigenvalues=pd.Series(eigenvalues, index=axes_index, name="eigenvalue"),
        points=pd.DataFrame(points, index=unit_index, columns=axes_index),
        nodes=pd.DataFrame(positions["nodes"], index=pd.Index(accumulation.codes, name="code"),
                           columns=axes_index),
        centroids=pd.DataFrame(centroids, index=unit_index, columns=axes_index),
        variance=pd.Series(share, index=axes_index, name="variance"),
        fit_quality=pd.DataFrame(
            {
                "pearson": correlation[:, 0],
                "pearson_low": correlation[:, 1],
                "pearson_high": correlation[:, 2],
                "spearman": spearman["rho"],
                "spearman_se": spearman["standard_error"],
                "spearman_pairs": spearman["pairs"],
                "spearman_sampled": spearman["sampled"],
            },
            index=axes_index,
        ),
        rotation_orthogonality=departure,
        warnings=notes,
        settings={"rotation": rotation, "normalize": bool(normalize), "center": bool(center),
                  "conf_level": conf_level},
    )
