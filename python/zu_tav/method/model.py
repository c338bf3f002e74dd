"""From unit networks to a fitted model: line weights, rotation, points, nodes, fit.

:func:`fit` takes an :class:`~zu_tav.method.accumulation.Accumulation` through the method's
standard steps, each one a kernel call, and returns a :class:`Model` whose every
result is a labelled pandas object.
"""

from __future__ import annotations

import math
from numbers import Integral
import warnings
from collections.abc import Mapping
from dataclasses import dataclass, field, replace
from types import SimpleNamespace
from typing import Any, Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd

from zu_tav import _libtav
from zu_tav._threads import sized_by_units
from zu_tav.method.selection import group_mask, metadata_column, unit_mask, values_of
from zu_tav._validation import INT32_MAX, check_bool, check_choice, check_int, check_probability
from zu_tav.method.accumulation import Accumulation
from zu_tav.reporting.summary import Summary

__all__ = [
    "fit",
    "Model",
    "SVDRotation",
    "Summary",
    "describe_rotation",
    "ROTATION_REGISTRY",
    "MeansRotation",
    "GeneralizedRotation",
    "NamedAxes",
    "AxisGroups",
    "EXACT_SPEARMAN_PAIRS",
    "SAMPLED_SPEARMAN_PAIRS",
    "FIT_RESAMPLES",
    "THIN_UNIT_LINES",
]

#: Up to this many unit pairs (447 units) the Spearman correlation of the fit uses
#: every pair.
EXACT_SPEARMAN_PAIRS = 100_000
#: Above it, the correlation is taken on this many pairs drawn with a fixed seed: a
#: standard error of about 0.0046 * (1 - rho**2) about the all-pairs value, reported
#: per axis in ``fit_quality["spearman_se"]``.
SAMPLED_SPEARMAN_PAIRS = 50_000
#: Resamples of the bootstrap over units behind the order-free fit's intervals
#: (``fit_quality["r_low"]`` ... ``["rho_high"]``), unless ``fit(fit_resamples=...)``.
FIT_RESAMPLES = 1000
#: Units with fewer lines than this are counted in :attr:`Model.warnings`.
THIN_UNIT_LINES = 5
#: The most unit weights (resamples x units) held at once while bootstrapping the fit.
_BOOTSTRAP_ENTRIES = 4_000_000
#: A rotation whose axes depart from orthonormal by more than this is reported.
ORTHOGONALITY_TOLERANCE = 1e-8
#: SVD loadings whose magnitudes differ by less than this share of the largest are tied
#: for the sign rule; the first tied connection decides.
SIGN_TIE_TOLERANCE = 1e-9


def _svd_rotation(centred: np.ndarray):
    """The SVD axes of the centred line weights, each signed by its largest loading."""
    r, eigenvalues, names = _svd_axes(centred)
    _svd_signs(r, range(r.shape[1]))
    return r, eigenvalues, names


@dataclass(frozen=True)
class SVDRotation:
    """The SVD rotation: the principal axes of the centred line weights.

    The axes ``SVD1``, ``SVD2``, ... carry the most variance of the units'
    points in turn. Each is signed so that its largest-magnitude loading is
    positive (loadings within a relative :data:`SIGN_TIE_TOLERANCE` of the largest
    are tied, and the first of them in connection order decides). It is the
    default of :func:`fit`, which also accepts it as the string ``"svd"``.

    Attributes
    ----------
    None
        The rotation has no settings: ``SVDRotation()`` and ``"svd"`` fit the
        same model.

    Examples
    --------
    >>> SVDRotation()
    SVDRotation()
    >>> SVDRotation().describe()
    'svd'
    """

    def compute(self, centred: np.ndarray, metadata: pd.DataFrame, connections: list):
        """The SVD axes of the centred line weights.

        Parameters
        ----------
        centred : numpy.ndarray of shape (n_units, n_connections)
            The centred line weights.
        metadata : pandas.DataFrame
            The units' metadata, one row per row of ``centred``.
        connections : list of str
            The connection labels, one per column of ``centred``.

        Returns
        -------
        rotation : numpy.ndarray of shape (n_connections, n_axes)
            One axis per column, its sign fixed by the data.
        eigenvalues : numpy.ndarray
            The variance each axis carries by the rotation's own measure.
        axis_names : list of str
            The axis labels (``SVD1``, ``SVD2``, ...).

        Examples
        --------
        >>> import numpy as np
        >>> centred = np.array([[1.0, 0.0], [-1.0, 0.0], [0.0, 0.5], [0.0, -0.5]])
        >>> r, eigenvalues, names = SVDRotation().compute(centred, None, ["A & B", "A & C"])
        >>> r, names
        (array([[1., 0.],
               [0., 1.]]), ['SVD1', 'SVD2'])
        """
        return _svd_rotation(centred)

    def describe(self) -> str:
        """A short description for summaries and reports.

        Returns
        -------
        str
            ``"svd"``.

        Examples
        --------
        >>> SVDRotation().describe()
        'svd'
        """
        return "svd"

    def contrast_rows(self, metadata: pd.DataFrame) -> dict:
        """The labels each axis was built from, by axis position: none for SVD axes.

        Parameters
        ----------
        metadata : pandas.DataFrame
            The units' metadata, as the model was fitted from.

        Returns
        -------
        dict
            Empty: SVD axes are found without any groups.

        Examples
        --------
        >>> SVDRotation().contrast_rows(None)
        {}
        """
        return {}

    def built_from(self, position: int, metadata: pd.DataFrame, rows_a, rows_b) -> bool:
        """Whether the axis at ``position`` was built from the groups of units ``rows_a``, ``rows_b``.

        Always False: SVD axes are found without any groups.

        Examples
        --------
        >>> SVDRotation().built_from(0, None, [0, 1], [2, 3])
        False
        """
        return False

    def params(self) -> dict:
        """The rotation's settings as plain values, from which it is rebuilt.

        Returns
        -------
        dict
            Empty: the SVD rotation has no settings.

        Examples
        --------
        >>> SVDRotation().params()
        {}
        """
        return {}

    def _repr_html_(self) -> str:
        from zu_tav.reporting.display import rotation_html

        return rotation_html(self)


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
        """Every contrast as a ``(by, a, b)`` triple, the first one first.

        Returns
        -------
        list of tuple
            ``(by, a, b)`` of MR1, then of each entry of ``pairs``.

        Examples
        --------
        >>> MeansRotation("condition", "treatment", "control",
        ...               pairs=[("site", "north", "south")]).contrasts()
        [('condition', 'treatment', 'control'), ('site', 'north', 'south')]
        """
        first = [(self.by, self.a, self.b)] if self.by is not None else []
        return first + [tuple(p) for p in self.pairs]

    def compute(self, centred: np.ndarray, metadata: pd.DataFrame, connections: list):
        """One axis per contrast through the two groups' means, then SVD axes of the rest.

        Parameters
        ----------
        centred : numpy.ndarray of shape (n_units, n_connections)
            The centred line weights.
        metadata : pandas.DataFrame
            The units' metadata, one row per row of ``centred``.
        connections : list of str
            The connection labels, one per column of ``centred``.

        Returns
        -------
        rotation : numpy.ndarray of shape (n_connections, n_axes)
            One axis per column, its sign fixed by the data.
        eigenvalues : numpy.ndarray
            The variance each axis carries by the rotation's own measure.
        axis_names : list of str
            The axis labels (``MR1``, ... then ``SVD``).

        Examples
        --------
        >>> import numpy as np, pandas as pd
        >>> centred = np.array([[1.0, 0.2], [0.8, -0.2], [-0.9, 0.1], [-0.9, -0.1]])
        >>> metadata = pd.DataFrame({"condition": ["t", "t", "c", "c"]})
        >>> rotation = MeansRotation("condition", "t", "c")
        >>> r, eigenvalues, names = rotation.compute(centred, metadata, ["A & B", "A & C"])
        >>> names
        ['MR1', 'SVD2']
        >>> bool(r[0, 0] > 0)
        True
        """
        pairs = [(_group_rows(metadata, by, a, "fit"), _group_rows(metadata, by, b, "fit"))
                 for by, a, b in self.contrasts()]
        result = _libtav.means_rotation(centred, pairs)
        r = np.array(result["rotation"], dtype=np.float64)
        k = len(pairs)
        for j, (rows_a, rows_b) in enumerate(pairs):
            direction = centred[rows_a].mean(axis=0) - centred[rows_b].mean(axis=0)
            if float(direction @ r[:, j]) < 0:
                r[:, j] = -r[:, j]
        _svd_signs(r, range(k, r.shape[1]))
        return r, np.asarray(result["eigenvalues"]), list(result["column_names"])

    def describe(self) -> str:
        """A short description for summaries and reports: the contrasts.

        Returns
        -------
        str
            ``"means: "`` and each contrast as ``by 'a' vs 'b'``.

        Examples
        --------
        >>> MeansRotation("condition", "treatment", "control").describe()
        "means: condition 'treatment' vs 'control'"
        """
        return "means: " + "; ".join(f"{by} {a!r} vs {b!r}" for by, a, b in self.contrasts())

    def contrast_rows(self, metadata: pd.DataFrame) -> dict:
        """The groups of units each contrast axis was built from, by axis position.

        Parameters
        ----------
        metadata : pandas.DataFrame
            The units' metadata, as the model was fitted from: the same rows the
            fit took as each contrast's groups.

        Returns
        -------
        dict
            ``{position: AxisGroups}``: per unit, ``"a"`` or ``"b"`` when the unit
            was in that group of the contrast, None when in neither.

        Examples
        --------
        >>> import pandas as pd
        >>> metadata = pd.DataFrame({"condition": ["t", "c", "t", "other"]})
        >>> MeansRotation("condition", "t", "c").contrast_rows(metadata)[0].labels.tolist()
        ['a', 'b', 'a', None]
        """
        found = {}
        for position, (by, a, b) in enumerate(self.contrasts()):
            labels = np.full(len(metadata), None, dtype=object)
            labels[_group_rows(metadata, by, a, "fit")] = "a"
            labels[_group_rows(metadata, by, b, "fit")] = "b"
            found[position] = AxisGroups(labels, ordered=False)
        return found

    def built_from(self, position: int, metadata: pd.DataFrame, rows_a, rows_b) -> bool:
        """Whether the axis at ``position`` was built from the groups of units ``rows_a``, ``rows_b``.

        Decided by the units, not by how the groups are named: see
        :meth:`AxisGroups.separates`.

        Parameters
        ----------
        position : int
            The axis's position.
        metadata : pandas.DataFrame
            The units' metadata.
        rows_a, rows_b : array of int
            The positions of the compared groups' units.

        Returns
        -------
        bool

        Examples
        --------
        >>> import pandas as pd
        >>> metadata = pd.DataFrame({"condition": ["t", "t", "c", "c"]})
        >>> rotation = MeansRotation("condition", "t", "c")
        >>> rotation.built_from(0, metadata, [2, 3], [0, 1])
        True
        >>> rotation.built_from(0, metadata, [0, 2], [1, 3])
        False
        >>> rotation.built_from(1, metadata, [2, 3], [0, 1])
        False
        """
        groups = self.contrast_rows(metadata).get(position)
        return groups is not None and groups.separates(rows_a, rows_b)

    def params(self) -> dict:
        """The rotation's settings as plain values, from which it is rebuilt.

        Returns
        -------
        dict
            ``by``, ``a``, ``b`` and ``pairs`` (a list of ``[by, a, b]``); a list
            of values stays a list. ``MeansRotation(**params)`` rebuilds it.

        Examples
        --------
        >>> MeansRotation("condition", "treatment", ["control", "waitlist"]).params()
        {'by': 'condition', 'a': 'treatment', 'b': ['control', 'waitlist'], 'pairs': []}
        """
        return {"by": _plain_value(self.by), "a": _plain_value(self.a),
                "b": _plain_value(self.b),
                "pairs": [[_plain_value(v) for v in pair] for pair in self.pairs]}

    def _repr_html_(self) -> str:
        from zu_tav.reporting.display import rotation_html

        return rotation_html(self)


@dataclass(frozen=True)
class AxisGroups:
    """The labels of the units an axis was built from, to tell whether a comparison is circular.

    Parameters
    ----------
    labels : numpy.ndarray
        One entry per unit: its group (None for a unit the axis did not take), or,
        with ``ordered``, its value of a continuous target (NaN where not taken).
    ordered : bool
        Whether the labels are values on a scale rather than groups.

    Examples
    --------
    >>> import numpy as np
    >>> groups = AxisGroups(np.array(["a", "a", "b", "b", None], dtype=object), ordered=False)
    >>> groups.separates([0, 1], [4]), groups.separates([0, 2], [1, 3])
    (True, False)
    """

    labels: np.ndarray
    ordered: bool

    def separates(self, rows_a, rows_b) -> bool:
        """Whether the axis was built from these two groups of units (in either order).

        Groups: the labels the axis took within each compared group share none,
        and at least one compared group holds units the axis took. A group given
        by a copied column or as a list of its units, a part of a contrast group,
        or a contrast group set against units the axis did not take, all count;
        groups that each mix the same labels do not. Values on a scale: both
        compared groups hold units the axis took, and their values do not overlap.

        Parameters
        ----------
        rows_a, rows_b : array of int
            The positions of the compared groups' units.

        Returns
        -------
        bool
        """
        seen_a = self.labels[np.asarray(rows_a, dtype=np.intp)]
        seen_b = self.labels[np.asarray(rows_b, dtype=np.intp)]
        if self.ordered:
            seen_a = seen_a[~np.isnan(seen_a.astype(np.float64))].astype(np.float64)
            seen_b = seen_b[~np.isnan(seen_b.astype(np.float64))].astype(np.float64)
            if not len(seen_a) or not len(seen_b):
                return False
            return bool(seen_a.max() < seen_b.min() or seen_b.max() < seen_a.min())
        set_a = {v for v in seen_a.tolist() if v is not None}
        set_b = {v for v in seen_b.tolist() if v is not None}
        return bool(set_a or set_b) and set_a.isdisjoint(set_b)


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
        The metadata column (or unit index level) whose values GMR1 separates:
        numeric values as they are, group labels (a categorical target) numbered
        in sorted order. It must vary over the units the axis is fitted on.
    covariates : list of column names, optional
        Metadata columns whose share of the target's direction is taken out
        first: numeric ones as they are, others one-hot with their first level
        as reference. Their Lasso penalty is chosen by cross-validation, so a
        covariate unrelated to the points costs little. None or empty: no
        adjustment.
    categorical : bool, optional
        Read the target as group labels. Default: True for non-numeric columns.
    second_target, second_covariates, second_categorical : optional
        The same for a second generalized axis.
    subset : boolean mask or list of unit positions, optional
        The units used for the first axis (default all).
    n_lambda, k_folds, lasso_eps : int, int, float, default 50, 5, 0.01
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
        """The positions of the units the first axis is fitted on (every unit when no subset).

        Parameters
        ----------
        n_units : int
            The number of units of the model.

        Returns
        -------
        list of int
            Sorted unit positions.

        Raises
        ------
        ValueError
            A subset that reaches past ``n_units`` units or selects none.

        Examples
        --------
        >>> GeneralizedRotation("score", subset=[4, 1]).units(6)
        [1, 4]
        >>> GeneralizedRotation("score").units(3)
        [0, 1, 2]
        """
        if self.subset is None:
            return list(range(n_units))
        return _subset_positions(self.subset, n_units, "fit")

    def compute(self, centred: np.ndarray, metadata: pd.DataFrame, connections: list):
        """GMR1 (and GMR2) from the targets adjusted for the covariates, then SVD axes of the rest.

        Parameters
        ----------
        centred : numpy.ndarray of shape (n_units, n_connections)
            The centred line weights.
        metadata : pandas.DataFrame
            The units' metadata, one row per row of ``centred``.
        connections : list of str
            The connection labels, one per column of ``centred``.

        Returns
        -------
        rotation : numpy.ndarray of shape (n_connections, n_axes)
            One axis per column, its sign fixed by the data.
        eigenvalues : numpy.ndarray
            The variance each axis carries by the rotation's own measure.
        axis_names : list of str
            The axis labels (``GMR1``, then ``GMR2`` or ``SVD2``, ...).

        Examples
        --------
        >>> import numpy as np, pandas as pd
        >>> rng = np.random.default_rng(0)
        >>> score = np.arange(8.0)
        >>> centred = np.column_stack([score, rng.normal(size=8), rng.normal(size=8)])
        >>> centred -= centred.mean(axis=0)
        >>> metadata = pd.DataFrame({"score": score})
        >>> r, eigenvalues, names = GeneralizedRotation("score").compute(centred, metadata,
        ...                                                              ["A & B", "A & C", "B & C"])
        >>> names[:2]
        ['GMR1', 'SVD2']
        """
        x_model, x_target, x_cols, x_cat, x_groups = _design(
            metadata, self.target, self.covariates, self.categorical, "fit")
        rows = self.units(len(centred))
        subset = rows if self.subset is not None else []
        has_y = self.second_target is not None
        if has_y:
            y_model, y_target, y_cols, y_cat, y_groups = _design(
                metadata, self.second_target, self.second_covariates, self.second_categorical, "fit")
        else:
            y_model, y_target, y_cols, y_cat, y_groups = np.zeros((0, 0)), np.zeros(0), [], False, 0
        _check_generalized(self, rows, x_target, y_target if has_y else None)
        try:
            result = _libtav.generalized_means_rotation(
                centred, x_model, x_target, x_cols, x_cat, x_groups, subset,
                has_y, y_model, y_target, y_cols, y_cat, y_groups,
                n_lambda=self.n_lambda, k_folds=self.k_folds, lasso_eps=self.lasso_eps,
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

    def describe(self) -> str:
        """A short description for summaries and reports: the targets and covariates.

        Returns
        -------
        str
            ``"generalized: "``, the target, its covariates and the second target.

        Examples
        --------
        >>> GeneralizedRotation("condition", covariates=["experience"]).describe()
        'generalized: condition adjusted for experience'
        """
        text = f"generalized: {self.target}"
        if self.covariates:
            text += " adjusted for " + ", ".join(map(str, self.covariates))
        if self.second_target is not None:
            text += f"; second {self.second_target}"
        return text

    def contrast_rows(self, metadata: pd.DataFrame) -> dict:
        """The labels each generalized axis was built from, by axis position.

        GMR1 takes the target's values of the units it is fitted on (its
        ``subset``), GMR2 the second target's of every unit: group labels for a
        categorical target, values on a scale for a continuous one.

        Parameters
        ----------
        metadata : pandas.DataFrame
            The units' metadata, as the model was fitted from.

        Returns
        -------
        dict
            ``{position: AxisGroups}`` for GMR1 (and GMR2).

        Examples
        --------
        >>> import pandas as pd
        >>> metadata = pd.DataFrame({"condition": ["t", "c", "t"]})
        >>> GeneralizedRotation("condition").contrast_rows(metadata)[0].labels.tolist()
        ['t', 'c', 't']
        """
        found = {}
        targets = [(0, self.target, self.categorical, self.units(len(metadata)))]
        if self.second_target is not None:
            targets.append((1, self.second_target, self.second_categorical, range(len(metadata))))
        for position, target, categorical, rows in targets:
            column = metadata_column(metadata, target, "compare")
            numeric = pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column)
            ordered = numeric if categorical is None else not categorical
            rows = np.asarray(list(rows), dtype=np.intp)
            if ordered:
                labels = np.full(len(metadata), np.nan)
                labels[rows] = column.to_numpy(dtype=np.float64)[rows]
            else:
                labels = np.full(len(metadata), None, dtype=object)
                labels[rows] = column.to_numpy(dtype=object)[rows]
            found[position] = AxisGroups(labels, ordered=ordered)
        return found

    def built_from(self, position: int, metadata: pd.DataFrame, rows_a, rows_b) -> bool:
        """Whether the axis at ``position`` was built from the groups of units ``rows_a``, ``rows_b``.

        Decided by the units' target values, not by the column's name: see
        :meth:`AxisGroups.separates`.

        Examples
        --------
        >>> import pandas as pd
        >>> metadata = pd.DataFrame({"condition": ["t", "t", "c", "c"]})
        >>> GeneralizedRotation("condition").built_from(0, metadata, [0, 1], [2, 3])
        True
        """
        groups = self.contrast_rows(metadata).get(position)
        return groups is not None and groups.separates(rows_a, rows_b)

    def params(self) -> dict:
        """The rotation's settings as plain values, from which it is rebuilt.

        Returns
        -------
        dict
            Every field, the covariates as lists and ``subset`` as a list of
            bools or positions (or None). ``GeneralizedRotation(**params)``
            rebuilds it.

        Examples
        --------
        >>> GeneralizedRotation("score", covariates=["age"], subset=[0, 2]).params()["subset"]
        [0, 2]
        """
        subset = self.subset
        if subset is not None:
            subset = [_plain_value(v) for v in np.asarray(subset).tolist()]
        return {
            "target": _plain_value(self.target),
            "covariates": [_plain_value(v) for v in self.covariates],
            "categorical": self.categorical,
            "second_target": _plain_value(self.second_target),
            "second_covariates": [_plain_value(v) for v in self.second_covariates],
            "second_categorical": self.second_categorical,
            "subset": subset,
            "n_lambda": int(self.n_lambda),
            "k_folds": int(self.k_folds),
            "lasso_eps": float(self.lasso_eps),
        }

    def _repr_html_(self) -> str:
        from zu_tav.reporting.display import rotation_html

        return rotation_html(self)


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
        One name per axis, in column order, all different: the labels of the
        model's first axes (its points', nodes' and rotation's columns). By
        default the DataFrame's column labels, else ``Axis1``, ``Axis2``, ....
        The axes after them, from the SVD of the rest, are ``SVD<k>``.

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

    def compute(self, centred: np.ndarray, metadata: pd.DataFrame, connections: list):
        """The given axes kept exactly, signs included, completed by SVD axes of the rest.

        Parameters
        ----------
        centred : numpy.ndarray of shape (n_units, n_connections)
            The centred line weights.
        metadata : pandas.DataFrame
            The units' metadata, one row per row of ``centred``.
        connections : list of str
            The connection labels, one per column of ``centred``.

        Returns
        -------
        rotation : numpy.ndarray of shape (n_connections, n_axes)
            One axis per column, its sign fixed by the data.
        eigenvalues : numpy.ndarray
            The variance each axis carries by the rotation's own measure.
        axis_names : list of str
            The axis labels (the given ones, then ``SVD``).

        Examples
        --------
        >>> import numpy as np
        >>> centred = np.array([[1.0, 0.2], [0.8, -0.2], [-0.9, 0.1], [-0.9, -0.1]])
        >>> r, eigenvalues, names = NamedAxes([[1.0], [0.0]], labels=["first"]).compute(
        ...     centred, None, ["A & B", "A & C"])
        >>> names
        ['first', 'SVD2']
        """
        axes = self.axes
        names = list(self.labels) if self.labels is not None else None
        if isinstance(axes, pd.Series):
            axes = axes.to_frame()
        if isinstance(axes, pd.DataFrame):
            missing = [c for c in connections if c not in axes.index]
            if missing:
                raise ValueError(f"fit: NamedAxes has no loading for the connections {missing[:5]}")
            if names is None:
                names = [str(c) for c in axes.columns]
            axes = axes.loc[connections].to_numpy(dtype=np.float64)
        axes = np.array(axes, dtype=np.float64)
        if axes.ndim == 1:
            axes = axes[:, None]
        if axes.shape[0] != len(connections):
            raise ValueError(f"fit: NamedAxes has {axes.shape[0]} rows, but the model has "
                             f"{len(connections)} connections")
        if axes.shape[1] > len(connections):
            raise ValueError(f"fit: NamedAxes has {axes.shape[1]} axes, but the model has only "
                             f"{len(connections)} connections: at most one axis per connection")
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

    def describe(self) -> str:
        """A short description for summaries and reports.

        Returns
        -------
        str
            ``"named axes"``.

        Examples
        --------
        >>> NamedAxes([[1.0], [0.0]]).describe()
        'named axes'
        """
        return "named axes"

    def contrast_rows(self, metadata: pd.DataFrame) -> dict:
        """The labels each axis was built from, by axis position: none for SVD axes.

        Parameters
        ----------
        metadata : pandas.DataFrame
            The units' metadata, as the model was fitted from.

        Returns
        -------
        dict
            Empty: named axes are given, not computed from groups.

        Examples
        --------
        >>> NamedAxes([[1.0], [0.0]]).contrast_rows(None)
        {}
        """
        return {}

    def built_from(self, position: int, metadata: pd.DataFrame, rows_a, rows_b) -> bool:
        """Whether the axis at ``position`` was built from the groups of units ``rows_a``, ``rows_b``.

        Always False: named axes are given, not computed from groups.

        Examples
        --------
        >>> NamedAxes([[1.0], [0.0]]).built_from(0, None, [0, 1], [2, 3])
        False
        """
        return False

    def params(self) -> dict:
        """The rotation's settings as plain values, from which it is rebuilt.

        Returns
        -------
        dict
            ``axes`` as a list of rows (connections x axes), ``connections``
            and ``columns`` (the row and column labels when the axes were a
            DataFrame or Series, else None) and ``labels``.
            :meth:`from_params` rebuilds it.

        Examples
        --------
        >>> NamedAxes([[1.0], [0.0]], labels=["first"]).params()
        {'axes': [[1.0], [0.0]], 'connections': None, 'columns': None, 'labels': ['first']}
        """
        axes = self.axes
        if isinstance(axes, pd.Series):
            axes = axes.to_frame()
        connections = columns = None
        if isinstance(axes, pd.DataFrame):
            connections = [_plain_value(v) for v in axes.index.tolist()]
            columns = [str(c) for c in axes.columns]
            values = axes.to_numpy(dtype=np.float64)
        else:
            values = np.array(axes, dtype=np.float64)
            if values.ndim == 1:
                values = values[:, None]
        labels = None if self.labels is None else [str(v) for v in self.labels]
        return {"axes": values.tolist(), "connections": connections, "columns": columns,
                "labels": labels}

    @classmethod
    def from_params(cls, params: dict) -> "NamedAxes":
        """The rotation :meth:`params` describes.

        Examples
        --------
        >>> axes = NamedAxes([[1.0], [0.0]], labels=["first"])
        >>> NamedAxes.from_params(axes.params()).params() == axes.params()
        True
        """
        values = np.array(params["axes"], dtype=np.float64)
        axes: Any = values
        if params.get("connections") is not None:
            axes = pd.DataFrame(values, index=list(params["connections"]),
                                columns=list(params["columns"]))
        return cls(axes, labels=params.get("labels"))

    def __repr__(self) -> str:
        # The axes' shape, not their numbers: a matrix of connections by axes.
        shape = " x ".join(str(n) for n in np.shape(self.axes))
        labels = "" if self.labels is None else f", labels={list(self.labels)!r}"
        return f"NamedAxes(<{shape} axes>{labels})"

    def _repr_html_(self) -> str:
        from zu_tav.reporting.display import rotation_html

        return rotation_html(self)


ROTATIONS = (SVDRotation, MeansRotation, GeneralizedRotation, NamedAxes)

#: The rotations a saved model can hold, by the name its manifest gives them. Each
#: has ``params()``, and is rebuilt by ``from_params`` where it has one, else by
#: calling the class with the parameters as keywords.
ROTATION_REGISTRY = {
    "svd": SVDRotation,
    "means": MeansRotation,
    "generalized": GeneralizedRotation,
    "named": NamedAxes,
}


def _plain_value(value):
    """A column name or group value as a plain Python value (NumPy scalars unwrapped)."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (list, tuple, np.ndarray, pd.Index)):
        return [_plain_value(v) for v in list(value)]
    return value


def rotation_name(rotation) -> str:
    """The registry name of a rotation object.

    Raises
    ------
    TypeError
        An object that is not one of the registered rotations (a subclass is not
        one: its own settings could not be rebuilt from its parent's).

    Examples
    --------
    >>> rotation_name(MeansRotation("condition", "treatment", "control"))
    'means'
    """
    for name, cls in ROTATION_REGISTRY.items():
        if type(rotation) is cls:
            return name
    raise TypeError(f"{type(rotation).__name__} is not a registered rotation "
                    f"({', '.join(c.__name__ for c in ROTATION_REGISTRY.values())}); "
                    "a model fitted with it cannot be saved")


def rotation_from_params(name: str, params: dict):
    """The registered rotation ``name`` rebuilt from its ``params()``.

    Examples
    --------
    >>> rotation = MeansRotation("condition", "treatment", "control")
    >>> rotation_from_params("means", rotation.params()) == rotation
    True
    """
    if name not in ROTATION_REGISTRY:
        raise ValueError(f"unknown rotation {name!r}; the registered rotations are "
                         f"{', '.join(ROTATION_REGISTRY)}")
    cls = ROTATION_REGISTRY[name]
    if hasattr(cls, "from_params"):
        return cls.from_params(params)
    return cls(**params)


def _check_rotation(rotation, op: str = "fit", name: str = "rotation") -> Any:
    """The rotation object of a choice: ``"svd"`` or one of :data:`ROTATIONS`."""
    if isinstance(rotation, str):
        if rotation.lower() == "svd":
            return SVDRotation()
        if rotation.lower() == "means":
            raise ValueError(
                f"{op}: {name}='means' needs the groups: use zu_tav.MeansRotation(by, a, b)"
            )
        raise ValueError(f"{op}: unknown rotation {rotation!r}; use 'svd', SVDRotation, "
                         "MeansRotation, GeneralizedRotation or NamedAxes")
    if isinstance(rotation, ROTATIONS):
        return rotation
    raise TypeError(f"{op}: {name} must be 'svd', an SVDRotation, a MeansRotation, a "
                    f"GeneralizedRotation or NamedAxes, not {type(rotation).__name__}")


def describe_rotation(choice) -> str:
    """A short description of a rotation choice, for summaries, reports and logs.

    Parameters
    ----------
    choice : "svd" or SVDRotation, MeansRotation, GeneralizedRotation or NamedAxes
        A rotation as :func:`fit` takes it (a model keeps it in
        ``model.settings["rotation"]``).

    Returns
    -------
    str
        ``"svd"``, ``"means: condition 'treatment' vs 'control'"``,
        ``"generalized: condition adjusted for experience"`` or ``"named axes"``.

    Raises
    ------
    TypeError
        ``choice`` is not one of these.
    ValueError
        A string other than ``"svd"``.

    Examples
    --------
    >>> describe_rotation("svd")
    'svd'
    >>> describe_rotation(MeansRotation("condition", "treatment", "control"))
    "means: condition 'treatment' vs 'control'"
    """
    return _check_rotation(choice, "describe_rotation", "choice").describe()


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
    return np.flatnonzero(group_mask(metadata, by, value, op)).tolist()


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


def covariate_block(column: pd.Series) -> np.ndarray:
    """A covariate's columns of a model matrix: a number as it is, anything else one-hot with
    its first level left out."""
    if pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column):
        return column.to_numpy(dtype=np.float64)[:, None]
    return pd.get_dummies(column.astype("category"), drop_first=True, dtype=float).to_numpy()


def _design(metadata: pd.DataFrame, target, covariates, categorical, op: str):
    """Model matrix, target values, target column positions, categorical flag, groups."""
    column = metadata_column(metadata, target, op)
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
        cov = metadata_column(metadata, name, op)
        if cov.isna().any():
            raise ValueError(f"{op}: covariate column {name!r} has missing values")
        blocks.append(covariate_block(cov))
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


def _spearman(points: np.ndarray, centroids: np.ndarray, seed: int = 0) -> dict:
    """Spearman correlation of the pairwise differences per axis, exact or on a seeded
    sample of pairs (the kernel's dict: rho, standard_error, pairs, sampled)."""
    return _libtav.pairwise_spearman(points, centroids, max_exact_pairs=EXACT_SPEARMAN_PAIRS,
                                     sample_pairs=SAMPLED_SPEARMAN_PAIRS, seed=seed)


def _canonical_order(points: np.ndarray, centroids: np.ndarray) -> np.ndarray:
    """The units sorted by their points, then their centroids, axis by axis: an order
    that does not depend on the order they came in (equal rows are interchangeable)."""
    keys = np.hstack([points, centroids])
    return np.lexsort(keys.T[::-1]) if keys.size else np.arange(len(points))


def _weighted_pearson(x: np.ndarray, y: np.ndarray, weights: np.ndarray) -> np.ndarray:
    """Per row of ``weights`` (one weight per unit) and per axis, the Pearson correlation
    of the differences x_i - x_j with y_i - y_j over unit pairs in both orders, each pair
    weighted by the product of its units' weights. Those differences have mean 0, and
    the sum over pairs of (x_i - x_j)(y_i - y_j) w_i w_j is 2 W sum(w x y) - 2 sum(w x)
    sum(w y) with W = sum(w), so the correlation is the weighted Pearson correlation of
    x and y themselves: linear in the units. NaN where either side has no spread."""
    total = weights.sum(axis=1, keepdims=True)
    sx, sy = weights @ x, weights @ y
    sxy = total * (weights @ (x * y)) - sx * sy
    sxx = total * (weights @ (x * x)) - sx * sx
    syy = total * (weights @ (y * y)) - sy * sy
    with np.errstate(invalid="ignore", divide="ignore"):
        r = sxy / np.sqrt(sxx * syy)
    r[~((sxx > 0) & (syy > 0))] = np.nan
    return np.clip(r, -1.0, 1.0)


def _pearson_and_error(x: np.ndarray, y: np.ndarray, weights: np.ndarray):
    """Per row of ``weights`` and per axis, the weighted Pearson correlation of x and y
    and its large-sample standard error on Fisher's z scale without assuming normal
    data: the delta method's variance of r, [(1 + r²/2) m22 - r (m31 + m13) +
    r²/4 (m40 + m04)] / n over the standardised moments m_ab = E[x^a y^b], divided
    by (1 - r²) for z. NaN where a side has no spread or r is ±1."""
    total = weights.sum(axis=1, keepdims=True)
    raw = {}
    for a in range(5):
        for b in range(5 - a):
            raw[a, b] = (weights @ (x ** a * y ** b)) / total if a + b else np.ones_like(total)
    mx, my = raw[1, 0], raw[0, 1]

    def central(a, b):
        # E[(x - mx)^a (y - my)^b] from the raw moments, by the binomial expansion.
        return sum(math.comb(a, i) * math.comb(b, j) * (-mx) ** (a - i) * (-my) ** (b - j) * raw[i, j]
                   for i in range(a + 1) for j in range(b + 1))

    with np.errstate(invalid="ignore", divide="ignore"):
        sx, sy = np.sqrt(central(2, 0)), np.sqrt(central(0, 2))
        m = {(a, b): central(a, b) / (sx ** a * sy ** b)
             for a, b in [(1, 1), (2, 2), (3, 1), (1, 3), (4, 0), (0, 4)]}
        r = np.clip(m[1, 1], -1.0, 1.0)
        variance = ((1 + r ** 2 / 2) * m[2, 2] - r * (m[3, 1] + m[1, 3])
                    + r ** 2 / 4 * (m[4, 0] + m[0, 4])) / total
        error = np.sqrt(variance) / (1 - r ** 2)
    bad = ~((sx > 0) & (sy > 0) & (variance > 0) & (np.abs(r) < 1))
    r = np.where((sx > 0) & (sy > 0), r, np.nan)
    return r, np.where(bad, np.nan, error)


def _expanded_levels(conf_level: float, n: int) -> list:
    """The percentiles of the bootstrap distribution that bound the interval: those of
    ``conf_level`` widened for small samples, where plain percentiles are too narrow
    (Hesterberg's expanded percentile interval): the tail share is
    Phi(-sqrt(n / (n - 1)) * t_{n-1}(1 - alpha / 2)) instead of alpha / 2."""
    from scipy import stats

    tail = float(stats.norm.cdf(-math.sqrt(n / (n - 1)) * stats.t.ppf(0.5 + conf_level / 2, n - 1)))
    return [tail, 1.0 - tail]


def _order_free_fit(points: np.ndarray, centroids: np.ndarray, conf_level: float,
                    resamples: int, seed: int) -> dict:
    """The fit's correlations over unit pairs taken in both orders, ``r`` (Pearson) and
    ``rho`` (Spearman), with percentile intervals from a seeded bootstrap over units.

    The units are first put in an order of their own values, so that neither the
    values nor the resamples depend on the order they came in. Each resample draws
    as many units as there are, with replacement; its correlations are those over
    the pairs of two different units it drew. The bounds of rho are percentiles of
    the resamples' values at the levels of :func:`_expanded_levels`; those of r come
    from the same levels of the studentized values on Fisher's z scale. Spearman's rho uses every pair up to
    :data:`EXACT_SPEARMAN_PAIRS`, else a seeded sample of
    :data:`SAMPLED_SPEARMAN_PAIRS` pairs of different units, the same sample in every
    resample (weighted by the resample).
    """
    n, k = points.shape
    names = ("r", "r_low", "r_high", "rho", "rho_low", "rho_high")
    out = {name: np.full(k, np.nan) for name in names}
    out["rho_pairs"] = 0
    if n < 3 or k == 0 or not (np.isfinite(points).all() and np.isfinite(centroids).all()):
        return out
    order = _canonical_order(points, centroids)
    x = np.ascontiguousarray(points[order])
    y = np.ascontiguousarray(centroids[order])
    # Centred, the sums of the closed form keep their digits.
    x = x - x.mean(axis=0)
    y = y - y.mean(axis=0)
    flat = (np.ptp(points, axis=0) == 0) | (np.ptp(centroids, axis=0) == 0)
    pair_stream, resample_stream = np.random.SeedSequence(seed).spawn(2)
    all_pairs = n * (n - 1) // 2
    if all_pairs <= EXACT_SPEARMAN_PAIRS:
        first, second = np.triu_indices(n, 1)
    else:
        draw = np.random.default_rng(pair_stream)
        i = draw.integers(0, n, SAMPLED_SPEARMAN_PAIRS)
        j = draw.integers(0, n - 1, SAMPLED_SPEARMAN_PAIRS)
        j = j + (j >= i)  # two different units, every pair equally likely
        first, second = np.minimum(i, j), np.maximum(i, j)
    first = first.astype(np.int64)
    second = second.astype(np.int64)
    out["rho_pairs"] = len(first)

    ones = np.ones((1, n))
    r, r_error = (v[0] for v in _pearson_and_error(x, y, ones))
    out["r"] = _weighted_pearson(x, y, ones)[0]
    out["rho"] = _libtav.pair_spearman_resamples(x, y, first, second, ones)[0]
    draw = np.random.default_rng(resample_stream)
    chunk = max(1, _BOOTSTRAP_ENTRIES // n)
    r_boot, t_boot, rho_boot = [], [], []
    with np.errstate(invalid="ignore", divide="ignore"):
        z = np.arctanh(r)
    for start in range(0, resamples, chunk):
        rows = min(chunk, resamples - start)
        drawn = draw.integers(0, n, size=(rows, n)) + (np.arange(rows) * n)[:, None]
        weights = np.bincount(drawn.ravel(), minlength=rows * n).reshape(rows, n).astype(np.float64)
        resampled, error = _pearson_and_error(x, y, weights)
        r_boot.append(resampled)
        with np.errstate(invalid="ignore", divide="ignore"):
            t_boot.append((np.arctanh(resampled) - z) / error)
        rho_boot.append(_libtav.pair_spearman_resamples(x, y, first, second, weights))
    levels = _expanded_levels(conf_level, n)
    for name, values in (("r", np.vstack(r_boot)), ("rho", np.vstack(rho_boot))):
        usable = ~np.isnan(values).all(axis=0) & ~np.isnan(out[name]) & ~flat
        if usable.any():
            low, high = np.nanquantile(values[:, usable], levels, axis=0)
            out[f"{name}_low"][usable] = low
            out[f"{name}_high"][usable] = high
        out[name][flat] = np.nan
    # Pearson's r: the studentized bootstrap on Fisher's z scale where its standard error
    # is defined (the percentiles above stay where it is not, as at r = ±1).
    t_values = np.vstack(t_boot)
    studentized = (np.isfinite(r_error) & ~flat & ~np.isnan(out["r"])
                   & (np.isfinite(t_values).sum(axis=0) >= max(2, resamples // 2)))
    if studentized.any():
        t_low, t_high = np.nanquantile(np.where(np.isfinite(t_values), t_values, np.nan)[:, studentized],
                                       levels, axis=0)
        out["r_low"][studentized] = np.tanh(z[studentized] - t_high * r_error[studentized])
        out["r_high"][studentized] = np.tanh(z[studentized] - t_low * r_error[studentized])
    return out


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
        Units x axes: the centred line weights times the rotation. With
        ``fit(..., fit_units=...)`` every unit has its point: the fitted units'
        and, beside them, the projected units' (placed as :meth:`project`
        places new units).
    nodes : pandas.DataFrame
        Codes x axes: the node positions fitted to the (fitted units') points.
    centroids : pandas.DataFrame
        Units x axes: the node-weighted means of the nodes (for projected units
        too, from their own line weights).
    variance : pandas.Series
        Per axis, the points' variance along it as a share of the centred line
        weights' total variance, over the fitted units.
    projected : pandas.Series
        Per unit (the points' index), True for a unit placed into the space
        without taking part in its fit (``fit(..., fit_units=...)``); all False
        when every unit was fitted.
    fit_quality : pandas.DataFrame
        Per axis, how well the centroids reproduce the points: ``r`` and ``rho``
        with their bootstrap intervals, and the kernels' own values (see
        :attr:`fit_quality`). Computed when first read.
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
        units with fewer than :data:`THIN_UNIT_LINES` lines (where the
        accumulation counted them), codes without weight in any unit, node positions from a singular system,
        axes that are not orthonormal. Empty when there was nothing to say.

    Sign rule
    ---------
    Every axis has a sign fixed by the data alone, the same on every machine: a
    means axis points from group ``b`` toward group ``a``, a generalized axis
    toward larger target values, and every SVD axis so that its
    largest-magnitude loading is positive (loadings within a relative 1e-9 of the
    largest are tied, and the first such connection decides, so the order of the
    units does not). Named axes keep the given signs.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc)
    >>> model
    Model(48 units, 15 axes ['SVD1', 'SVD2', 'SVD3']..., rotation=svd)
    >>> model.points.shape, model.nodes.shape
    ((48, 15), (6, 15))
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
    kernel_fit: pd.DataFrame = field(repr=False)
    rotation_orthogonality: float
    settings: dict = field(default_factory=dict)
    warnings: list = field(default_factory=list)
    projected: Optional[pd.Series] = field(default=None, repr=False)

    def __post_init__(self):
        if self.projected is None:
            # Frozen: every unit fitted unless the fit said otherwise.
            object.__setattr__(self, "projected", pd.Series(
                False, index=self.points.index, name="projected", dtype=bool))

    @property
    def fit_quality(self) -> pd.DataFrame:
        """Per axis, how well the centroids reproduce the points.

        ``r``, ``r_low``, ``r_high``: the Pearson correlation between the points'
        and the centroids' differences over every pair of units taken in both
        orders, so that the order of the units cannot change it (it equals the
        Pearson correlation of the points with the centroids), with an interval
        at the fit's ``conf_level`` from a seeded bootstrap over units
        (``fit_resamples`` resamples, :data:`FIT_RESAMPLES` by default; each
        draws as many units as there are, with replacement, and correlates over
        the pairs of two different units it drew). For ``r`` the interval is the
        studentized bootstrap's on Fisher's z scale (each resample's z less the
        sample's, over its large-sample standard error for data that need not
        be normal, which uses the fourth moments; plain percentiles of r cover
        too rarely on the skewed values of real networks); where that error is
        not defined (r = ±1) it is the percentiles of r. The percentiles are
        taken a little further out for small samples (the expanded percentile
        interval: tail shares Phi(-sqrt(n/(n-1))·t(n-1, 1 - alpha/2)) instead
        of alpha/2; 0.019 instead of 0.025 at 30 units).

        ``rho``, ``rho_low``, ``rho_high``: the same for Spearman's rank
        correlation (ties share their average rank), its interval the expanded
        percentiles of the resamples' rho; ``rho_pairs`` the unit pairs
        it uses: every pair up to :data:`EXACT_SPEARMAN_PAIRS`, else a seeded
        sample of :data:`SAMPLED_SPEARMAN_PAIRS` pairs of different units, the
        same in every resample, whose own sampling error (about
        0.0046·(1 - rho²)) the interval leaves out.

        The intervals are for the correlation in the population the units were
        drawn from, with the fitted space held fixed: new units of that
        population projected into this model, their centroids from its nodes. How
        a refit on another sample of units would move the axes and nodes is not
        part of them, and neither is the optimism of a model's own units: their
        centroids come from nodes fitted to them, so on the units a model was
        fitted from, ``r`` and ``rho`` run higher than on new units (in a
        simulation by up to 0.07 at 48 units and 0.02 at 200). In seeded
        simulations of studies of 30 to 200 new units the intervals at 0.95
        covered the population value in 92% to 96% of studies, axis by axis.
        NaN where the points or the centroids do not vary along the axis, and for
        fewer than 3 units. With ``fit(..., fit_units=...)`` every value is
        over the fitted units only (projected units are new units of the
        kind the intervals speak of, not units the model was fitted from).

        The kernels' values, kept as they were: ``pearson``, ``pearson_low``,
        ``pearson_high`` from :func:`zu_tav.kernels.tav_correlation`, over the
        pairs taken once each, the earlier unit minus the later, so they change
        with the order of the units; their interval is Fisher's with the number
        of unit *pairs*, n(n - 1)/2, as its sample size, so it is far too narrow
        to say anything about a population (in simulation it covered the
        population value in under half of the studies of 30 units or more). ``spearman``, ``spearman_se``, ``spearman_pairs``,
        ``spearman_sampled`` from :func:`zu_tav.kernels.pairwise_spearman`,
        pairs likewise taken once in unit order; ``spearman_se`` is only the
        error of a sample of pairs about the all-pairs value (0 when exact).

        Returns
        -------
        pandas.DataFrame
            One row per axis.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> quality = zu_tav.fit(acc).fit_quality
        >>> list(quality.columns[:6])
        ['r', 'r_low', 'r_high', 'rho', 'rho_low', 'rho_high']
        >>> row = quality.loc["SVD1"]
        >>> bool(row["r_low"] <= row["r"] <= row["r_high"])
        True
        """
        cached = self.__dict__.get("_fit_quality")
        if cached is None:
            fitted = ~self.projected.to_numpy(dtype=bool)
            order_free = _order_free_fit(
                self.points.to_numpy(dtype=np.float64)[fitted],
                self.centroids.to_numpy(dtype=np.float64)[fitted],
                self.settings.get("conf_level", 0.95),
                self.settings.get("fit_resamples", FIT_RESAMPLES), self.settings.get("fit_seed", 0))
            table = pd.DataFrame(
                {name: order_free[name] for name in ("r", "r_low", "r_high", "rho", "rho_low", "rho_high")},
                index=self.kernel_fit.index)
            table["rho_pairs"] = order_free["rho_pairs"]
            cached = pd.concat([table, self.kernel_fit], axis=1)
            # Frozen: the table is kept the way a cached property would keep it.
            object.__setattr__(self, "_fit_quality", cached)
        return cached

    @property
    def metadata(self) -> pd.DataFrame:
        """The units' metadata (one row per unit, the points' index)."""
        return self.accumulation.metadata

    @property
    def codes(self) -> list:
        """The code names, in order (the rows of :attr:`nodes`)."""
        return self.accumulation.codes

    @property
    def ordered(self) -> bool:
        """Whether the connections are directed."""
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
        TypeError
            ``other`` is not an Accumulation.
        ValueError
            When the codes or the network kind differ from the model's.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> table = synthetic_corpus(seed=1)
        >>> treatment = table[table["condition"] == "treatment"]
        >>> settings = dict(units="speaker", conversation="conversation", codes=CODES)
        >>> model = zu_tav.fit(zu_tav.accumulate(table, **settings))
        >>> placed = model.project(zu_tav.accumulate(treatment, **settings))
        >>> placed.shape == (treatment["speaker"].nunique(), len(model.axes))
        True

        Units accumulated as the model's were land on their own points:

        >>> import numpy as np
        >>> again = model.project(model.accumulation)
        >>> bool(np.allclose(again, model.points))
        True
        """
        if not isinstance(other, Accumulation):
            raise TypeError(f"project: other must be an Accumulation from zu_tav.accumulate, not "
                            f"{type(other).__name__}")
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

    def display_nodes(self, mode: str = "equal", *, axes=(0, 1)) -> pd.DataFrame:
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

        Raises
        ------
        ValueError
            An unknown ``mode``, or ``axes`` that do not name two of the model's axes.

        Examples
        --------
        >>> import numpy as np
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> model = zu_tav.fit(acc)
        >>> shown = model.display_nodes(axes=("SVD1", "SVD2"))
        >>> radii = np.hypot(shown["SVD1"], shown["SVD2"])
        >>> bool(np.allclose(radii, radii.iloc[0]))     # every node on one circle
        True
        >>> shown.drop(columns=["SVD1", "SVD2"]).equals(model.nodes.drop(columns=["SVD1", "SVD2"]))
        True
        """
        check_choice(mode, "mode", "display_nodes", ("equal", "radial"))
        if isinstance(axes, (str, bytes)) or not hasattr(axes, "__len__") or len(axes) != 2:
            raise ValueError(f"display_nodes: axes must name two axes, got {axes!r}")
        dim_x, dim_y = (self.axis_position(a) for a in axes)
        moved = _libtav.move_nodes_to_unit_circle(
            self.line_weights.to_numpy(dtype=np.float64), self.nodes.to_numpy(dtype=np.float64),
            dim_x, dim_y, mode,
            directed=self.ordered)
        return pd.DataFrame(moved["nodes"], index=self.nodes.index, columns=self.nodes.columns)

    def axis_position(self, axis) -> int:
        """The position of an axis given by position or by label.

        Parameters
        ----------
        axis : int or str
            A position (0 for the first axis) or an axis label such as ``"SVD2"``.

        Returns
        -------
        int
            The axis's position in :attr:`axes` (and in the columns of
            :attr:`points`, :attr:`nodes` and :attr:`rotation`).

        Raises
        ------
        ValueError
            A position out of range or a label the model does not have.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> model = zu_tav.fit(acc)
        >>> model.axis_position("SVD2"), model.axis_position(0)
        (1, 0)
        """
        if isinstance(axis, (bool, np.bool_)) or not isinstance(axis, (str, Integral)):
            raise TypeError(f"axis must be an int position or a str label, not {type(axis).__name__}")
        if isinstance(axis, Integral):
            if not 0 <= axis < len(self.axes):
                raise ValueError(f"axis {axis} is out of range: the model has {len(self.axes)} axes")
            return int(axis)
        if axis in self.axes:
            return self.axes.index(axis)
        raise ValueError(f"no axis {axis!r}; the model's axes are {self.axes[:6]}...")

    def summary(self) -> "Summary":
        """A summary of the model: data, rotation, variance and fit per leading axis.

        Returns
        -------
        Summary
            Printing it prints its text; in a notebook it shows as an HTML table.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> summary = zu_tav.fit(acc).summary()
        >>> print(summary)  # doctest: +ELLIPSIS
        Network model
          units: 48   codes: 6   connections: 15 (undirected)
          rotation: svd   normalize: True   center: True
        <BLANKLINE>
              variance     r   rho
        axis
        SVD1     ...
        >>> list(summary.table.columns)
        ['variance', 'r', 'rho']
        """
        acc = self.accumulation
        lead = self.axes[: min(4, len(self.axes))]
        table = pd.DataFrame({
            "variance": self.variance[lead],
            "r": self.fit_quality.loc[lead, "r"],
            "rho": self.fit_quality.loc[lead, "rho"],
        })
        return Summary(
            n_units=acc.n_units, n_codes=len(acc.codes),
            n_connections=acc.connection_counts.shape[1], ordered=bool(acc.ordered),
            rotation=describe_rotation(self.settings.get("rotation")),
            normalize=self.settings.get("normalize"), center=self.settings.get("center"),
            table=table,
        )

    def __repr__(self) -> str:
        return (f"Model({self.accumulation.n_units} units, {len(self.axes)} axes "
                f"{self.axes[:3]}..., rotation={describe_rotation(self.settings.get('rotation'))})")

    def compare(self, by, a, b, *, axes=None, paired_by=None, cluster_by=None,
                permutations: int = 10_000, seed: int = 0):
        """Compare two groups of units on each axis: :func:`zu_tav.compare` of this model.

        Parameters
        ----------
        by, a, b, axes, paired_by, cluster_by, permutations, seed
            As in :func:`zu_tav.compare`.

        Returns
        -------
        zu_tav.stats.comparison.ComparisonResult
            Its ``table`` has one row per axis: the groups' means, the tests and
            the effect size.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> model = zu_tav.fit(acc)
        >>> result = model.compare("condition", "treatment", "control", axes=["SVD1"])
        >>> result.table.equals(zu_tav.compare(model, "condition", "treatment", "control",
        ...                                    axes=["SVD1"]).table)
        True
        """
        from zu_tav.stats.comparison import compare

        return compare(self, by, a, b, axes=axes, paired_by=paired_by, cluster_by=cluster_by,
                       permutations=permutations, seed=seed)

    def excerpts(self, connection: str, *, units=None, n: Optional[int] = 5,
                 seed: Optional[int] = 0) -> pd.DataFrame:
        """The lines that produced a connection, spread across the corpus: :func:`zu_tav.excerpts`.

        Parameters
        ----------
        connection, units, n, seed
            As in :func:`zu_tav.excerpts`.

        Returns
        -------
        pandas.DataFrame
            One row per excerpt, as :func:`zu_tav.excerpts` gives it.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES, text="text")
        >>> model = zu_tav.fit(acc)
        >>> lines = model.excerpts("Claim & Evidence", units={"condition": "treatment"}, n=2)
        >>> lines.equals(zu_tav.excerpts(model, "Claim & Evidence",
        ...                              units={"condition": "treatment"}, n=2))
        True
        """
        from zu_tav.method.excerpts import excerpts

        return excerpts(self, connection, units=units, n=n, seed=seed)

    def report(self, out, **options):
        """Write this model's report folder; see :func:`zu_tav.reporting.write.report`.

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
        from zu_tav.reporting.write import report

        return report(self, out, **options)

    def save(self, folder, *, overwrite: bool = False):
        """Save the model in an open format that :func:`zu_tav.load_model` reads back.

        The folder holds Parquet tables (points, nodes, rotation, line weights,
        column means, eigenvalues, variance, fit quality, the accumulation's
        connection counts, metadata and what else it records) and a
        ``manifest.json`` with the format version, the fit settings, the
        rotation's :meth:`params`, the versions of the package and its
        dependencies, the seed and a SHA-256 hash of every table; the README's
        "Saved models" section describes it. No line of talk is saved: the
        per-line record stays behind, and a loaded model's
        ``accumulation.lines`` is None (its excerpts need the data).

        The folder is written beside its place and moved there when complete,
        so a failed save leaves nothing behind.

        Parameters
        ----------
        folder : str or os.PathLike
            The folder to write; it must not exist, or be empty.
        overwrite : bool, default False
            Replace a folder that holds a saved model (never any other folder).

        Returns
        -------
        pathlib.Path
            The folder written.

        Raises
        ------
        TypeError
            ``overwrite`` not a bool, or a rotation that is not one of the
            registered rotations (:data:`ROTATION_REGISTRY`).
        ValueError
            A folder that exists and is not empty (without ``overwrite``), that
            is not a saved model (with it), or a setting or table that cannot be
            written as plain values.

        Examples
        --------
        >>> import os, tempfile
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> model = zu_tav.fit(acc)
        >>> folder = model.save(os.path.join(tempfile.mkdtemp(), "model"))
        >>> zu_tav.load_model(folder).points.equals(model.points)
        True
        """
        from zu_tav.io.saved import save_model

        return save_model(self, folder, overwrite=overwrite)

    def _repr_html_(self) -> str:
        from zu_tav.reporting import display as _display

        summary = self.summary()
        acc = self.accumulation
        rows = summary._settings()
        rows.insert(3, ("axes", f"{len(self.axes)} ({_display.short(self.axes, 6)})"))
        if acc.segments is not None:
            rows.append(("segments", f"{_display.short(acc.segments)} (one point per unit "
                                     "and segment)"))
        axes = _display.table(summary.table, caption="The leading axes: variance and fit",
                              what="axes")
        return _display.render("Network model", rows, tables=[axes])


@sized_by_units
def fit(
    accumulation: Accumulation,
    *,
    rotation: Union[str, SVDRotation, MeansRotation, GeneralizedRotation, NamedAxes] = "svd",
    normalize: bool = True,
    center: bool = True,
    conf_level: float = 0.95,
    fit_resamples: int = FIT_RESAMPLES,
    fit_seed: int = 0,
    fit_units: Any = None,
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
    7. ``fit_quality``: per axis, the Pearson and Spearman correlations between
       the points' and the centroids' pairwise differences, over unit pairs in
       both orders with bootstrap intervals (computed when first read, so the fit
       does not wait for them), beside the kernels' own values (see
       :attr:`Model.fit_quality`).

    Parameters
    ----------
    accumulation : Accumulation
        From :func:`zu_tav.accumulate`.
    rotation : "svd", SVDRotation, MeansRotation, GeneralizedRotation or NamedAxes, default "svd"
        How the space of the line weights is turned into axes: ``"svd"`` (or
        :class:`SVDRotation`) for the principal axes, in order of the variance
        they carry; :class:`MeansRotation` for axes through the means of two
        groups of units; :class:`GeneralizedRotation` for the direction a
        metadata column explains once covariates are accounted for;
        :class:`NamedAxes` for axes given by the analyst. Every one completes
        its axes with SVD axes of what remains, to as many as the connections.
    normalize : bool, default True
        Divide each unit's counts by their Euclidean norm, so that units who
        speak more or less weigh alike and only the mix of their connections
        counts. False keeps the counts as they are.
    center : bool, default True
        Subtract the line weights' column means before the rotation, so that
        the points are centred at 0 and the axes describe differences between
        units. False rotates the line weights as they are (the column means
        are then zeros).
    conf_level : float, default 0.95
        The confidence level of the fit's intervals.
    fit_resamples : int, default :data:`FIT_RESAMPLES`
        Resamples of the bootstrap over units behind the intervals of
        ``fit_quality``'s ``r`` and ``rho``; at least 1.
    fit_seed : int, default 0
        The seed of that bootstrap (and of its pair sample above
        :data:`EXACT_SPEARMAN_PAIRS` pairs); at least 0.
    fit_units : boolean Series, mapping or list of unit labels, optional
        The units the space is fitted on: a boolean Series indexed like the
        units (True: fitted), a selection ``{column: value or values}`` of the
        units whose metadata match every entry (``{"meeting_type": ["Bmr",
        "Bro"]}``), or a list of unit labels. The column means, the rotation
        (and the groups or targets it is built from), the node positions, the
        variance and the fit quality come from these units alone, exactly as a
        fit of an accumulation holding only them; every other unit is
        projected into that space (its line weights centred by the fitted
        means and rotated, as :meth:`Model.project` does), its point set in
        :attr:`Model.points` beside the fitted ones and marked in
        :attr:`Model.projected`. A generalized rotation's ``subset`` then
        gives positions among all the accumulation's units, every one of them
        a fitted unit. None (the default) fits every unit.

    Returns
    -------
    Model

    Raises
    ------
    TypeError
        An argument of the wrong type: ``accumulation`` not an Accumulation,
        ``rotation`` not one of the choices, ``normalize`` or ``center`` not a
        bool, ``conf_level`` not a number, ``fit_resamples`` or ``fit_seed`` not
        an int.
    ValueError
        An unknown rotation name, ``conf_level`` outside (0, 1), ``fit_resamples``
        below 1 or ``fit_seed`` below 0, an accumulation
        without connection columns or in which no unit has any connection, a
        metadata column or group value that does not occur, groups whose means
        coincide, a generalized rotation whose target does not vary over the
        units it is fitted on (or whose subset reaches past the units, or whose
        ``k_folds`` exceeds them), named axes that do not fit, a ``fit_units``
        that chooses no unit or too few for two axes (3 units; 2 without
        centring), or whose units have no connection.
    MemoryError
        A step whose peak does not fit in the memory the process can use, named in
        the message (for example a full rotation of very many connections).

    Warns
    -----
    RuntimeWarning
        Once for each kind of finding also recorded in :attr:`Model.warnings`:
        units without any connection, units with fewer than 5 lines, codes
        without weight, a singular system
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

    The space of the control speakers, the treatment speakers placed in it:

    >>> control = zu_tav.fit(acc, fit_units={"condition": "control"})
    >>> int(control.projected.sum()), len(control.points)
    (24, 48)
    """
    if not isinstance(accumulation, Accumulation):
        raise TypeError(f"fit: accumulation must be an Accumulation from zu_tav.accumulate, not "
                        f"{type(accumulation).__name__}")
    choice = _check_rotation(rotation)
    normalize = check_bool(normalize, "normalize", "fit")
    center = check_bool(center, "center", "fit")
    conf_level = check_probability(conf_level, "conf_level", "fit")
    fit_resamples = check_int(fit_resamples, "fit_resamples", "fit", low=1, high=INT32_MAX)
    fit_seed = check_int(fit_seed, "fit_seed", "fit", low=0)
    if fit_units is not None:
        chosen = _fit_unit_mask(accumulation, fit_units, center)
        if not chosen.all():
            return _fit_and_project(accumulation, chosen, fit_units, choice, rotation,
                                    normalize=normalize, center=center, conf_level=conf_level,
                                    fit_resamples=fit_resamples, fit_seed=fit_seed)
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
    line_counts = accumulation.line_counts
    if line_counts is not None:
        thin = int((line_counts.to_numpy() < THIN_UNIT_LINES).sum())
        if thin:
            _note(notes, f"{thin} of {n_units} units have fewer than {THIN_UNIT_LINES} lines; each "
                         "weighs in the model as much as any other unit (accumulate with "
                         "min_lines= to leave such units out)")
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

    r, eigenvalues, axis_names = choice.compute(centred, accumulation.metadata, labels)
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
        kernel_fit=pd.DataFrame(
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
                  "conf_level": conf_level, "fit_resamples": fit_resamples, "fit_seed": fit_seed,
                  "fit_units": _kept_selection(fit_units)},
    )


def _kept_selection(fit_units):
    """``fit_units`` as the settings keep it: a selection copied, None when every unit was fitted."""
    if fit_units is None:
        return None
    if isinstance(fit_units, Mapping):
        return {column: values_of(value) for column, value in fit_units.items()}
    return "given units"


def _fit_unit_mask(accumulation: Accumulation, fit_units, center: bool) -> np.ndarray:
    """The fitted units as a mask over the accumulation's units; refused when too few."""
    op = "fit: fit_units"
    if isinstance(fit_units, (str, bytes)):
        raise TypeError(f"{op} must be a boolean Series indexed like the units, a selection "
                        f"such as {{'condition': ['a', 'b']}} or a list of unit labels, not "
                        f"the string {fit_units!r}")
    # The selection reads the units as every other ``units=`` does (by mask, metadata, label).
    units = SimpleNamespace(points=accumulation.connection_counts, metadata=accumulation.metadata)
    chosen = unit_mask(units, fit_units, op)
    needed = 3 if center else 2
    count = int(chosen.sum())
    if count < needed:
        raise ValueError(
            f"{op} chooses {count} of {len(chosen)} units; a space of two axes is fitted on at "
            f"least {needed} units{' (centred, 2 units span one axis)' if center else ''}: "
            "choose more units")
    if not accumulation.connection_counts.to_numpy()[chosen].any():
        raise ValueError(f"{op} chooses {count} units, none of which has any connection: there "
                         "is no space to fit on them; choose units with connections")
    return chosen


def _fitted_subset(choice, chosen: np.ndarray):
    """The rotation as the fitted units see it: a generalized subset renumbered among them."""
    if not isinstance(choice, GeneralizedRotation) or choice.subset is None:
        return choice
    positions = np.asarray(choice.units(len(chosen)), dtype=np.intp)
    outside = positions[~chosen[positions]]
    if outside.size:
        raise ValueError(
            f"fit: the generalized rotation's subset has unit position {int(outside[0])}, which "
            "fit_units leaves out; the subset must lie within the fitted units")
    renumbered = np.cumsum(chosen) - 1
    return replace(choice, subset=renumbered[positions].tolist())


def _fit_and_project(accumulation: Accumulation, chosen: np.ndarray, fit_units, choice, rotation,
                     **options) -> Model:
    """The model of the chosen units, with every other unit projected into its space."""
    counts = accumulation.connection_counts
    line_counts = accumulation.line_counts
    # Only what a fit reads: the per-line record belongs to the whole accumulation, kept below.
    fitted_only = replace(
        accumulation, connection_counts=counts[chosen], metadata=accumulation.metadata[chosen],
        line_counts=None if line_counts is None else line_counts[chosen], lines=None)
    try:
        inner = fit(fitted_only, rotation=_fitted_subset(choice, chosen), **options)
    except ValueError as error:
        raise ValueError(f"{error} (fitted on the {int(chosen.sum())} of {len(chosen)} units "
                         "that fit_units chooses)") from None
    lw = _line_weights(counts.to_numpy(dtype=np.float64), options["normalize"])
    r = inner.rotation.to_numpy()
    nodes = inner.nodes.to_numpy()
    points = np.empty((len(chosen), r.shape[1]))
    centroids = np.empty_like(points)
    points[chosen] = inner.points.to_numpy()
    centroids[chosen] = inner.centroids.to_numpy()
    rest = ~chosen
    points[rest] = (lw[rest] - inner.column_means.to_numpy()) @ r
    source, target = (np.asarray(k, dtype=np.int64).tolist() for k in accumulation.key)
    centroids[rest] = _libtav.node_centroids_by_key(lw[rest], nodes, source, target)
    index = counts.index
    axes_index = inner.points.columns
    settings = dict(inner.settings, rotation=rotation, fit_units=_kept_selection(fit_units))
    return Model(
        accumulation=accumulation,
        line_weights=pd.DataFrame(lw, index=index, columns=counts.columns),
        column_means=inner.column_means,
        rotation=inner.rotation,
        eigenvalues=inner.eigenvalues,
        points=pd.DataFrame(points, index=index, columns=axes_index),
        nodes=inner.nodes,
        centroids=pd.DataFrame(centroids, index=index, columns=axes_index),
        variance=inner.variance,
        kernel_fit=inner.kernel_fit,
        rotation_orthogonality=inner.rotation_orthogonality,
        warnings=list(inner.warnings),
        settings=settings,
        projected=pd.Series(rest, index=index, name="projected"),
    )
