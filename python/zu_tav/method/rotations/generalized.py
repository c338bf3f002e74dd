"""The generalized means rotation, and the model matrices of its targets and covariates."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Hashable, Optional, Sequence

import numpy as np
import pandas as pd

from zu_tav import _libtav
from zu_tav._validation import INT32_MAX, check_bool, check_int, check_probability
from zu_tav.method.rotations.axes import orient_toward, plain_value, svd_signs
from zu_tav.method.rotations.protocol import AxisGroups
from zu_tav.method.selection import metadata_column, values_of

__all__ = ["GeneralizedRotation", "subset_positions", "covariate_block", "target_design"]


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
            subset_positions(self.subset, None, op)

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
        return subset_positions(self.subset, n_units, "fit")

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
        x_model, x_target, x_cols, x_cat, x_groups = target_design(
            metadata, self.target, self.covariates, self.categorical, "fit")
        rows = self.units(len(centred))
        subset = rows if self.subset is not None else []
        has_y = self.second_target is not None
        if has_y:
            y_model, y_target, y_cols, y_cat, y_groups = target_design(
                metadata, self.second_target, self.second_covariates, self.second_categorical, "fit")
        else:
            y_model, y_target, y_cols, y_cat, y_groups = np.zeros((0, 0)), np.zeros(0), [], False, 0
        check_generalized(self, rows, x_target, y_target if has_y else None)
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
        orient_toward(r, 0, centred, x_target, subset or None)
        if has_y:
            orient_toward(r, 1, centred, y_target)
            svd_signs(r, range(2, r.shape[1]))
        else:
            svd_signs(r, range(1, r.shape[1]))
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
            subset = [plain_value(v) for v in np.asarray(subset).tolist()]
        return {
            "target": plain_value(self.target),
            "covariates": [plain_value(v) for v in self.covariates],
            "categorical": self.categorical,
            "second_target": plain_value(self.second_target),
            "second_covariates": [plain_value(v) for v in self.second_covariates],
            "second_categorical": self.second_categorical,
            "subset": subset,
            "n_lambda": int(self.n_lambda),
            "k_folds": int(self.k_folds),
            "lasso_eps": float(self.lasso_eps),
        }

    def _repr_html_(self) -> str:
        from zu_tav.reporting.display import rotation_html

        return rotation_html(self)


def subset_positions(subset, n_units: Optional[int], op: str) -> list:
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


def check_generalized(g: GeneralizedRotation, rows: list, x_target: np.ndarray,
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


def covariate_block(column: pd.Series) -> np.ndarray:
    """A covariate's columns of a model matrix: a number as it is, anything else one-hot with
    its first level left out."""
    if pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column):
        return column.to_numpy(dtype=np.float64)[:, None]
    return pd.get_dummies(column.astype("category"), drop_first=True, dtype=float).to_numpy()


def target_design(metadata: pd.DataFrame, target, covariates, categorical, op: str):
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
