"""The means rotation: one axis through the means of each of its contrasts' two groups."""

from __future__ import annotations

import itertools
from dataclasses import dataclass
from typing import Any, Hashable

import numpy as np
import pandas as pd

from zu_tav import _libtav
from zu_tav.method.rotations.axes import group_rows, plain_value, svd_signs
from zu_tav.method.rotations.protocol import AxisGroups
from zu_tav.method.selection import values_of

__all__ = ["MeansRotation", "check_groups"]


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
    groups : list of values (or lists of values), optional
        Instead of ``a``, ``b`` and ``pairs``: k >= 2 groups of ``by``, whose
        means span k - 1 axes MR1 ... MR(k-1). These are the right singular
        vectors of the groups' mean line weights, centred at their mean
        weighted by group size, each group's row weighted by the square root
        of its size; they come in the order of the between-group variance
        they carry (the singular values squared over the units), MR1 the
        most. Each MR axis is oriented so that the last listed group's mean
        has a positive coordinate on it (where that coordinate is 0, its
        largest loading is positive, as on the SVD axes). The axes after them
        are SVD axes of what the MR axes leave. Every MR axis is built from any
        two of these groups: a comparison of two of them along it is circular.

    Examples
    --------
    >>> MeansRotation("condition", "treatment", "control")
    MeansRotation(by='condition', a='treatment', b='control', pairs=(), groups=None)
    >>> MeansRotation("condition", groups=["control", "treatment", "other"]).describe()
    "means: condition 'control', 'treatment', 'other'"
    """

    by: Hashable = None
    a: Any = None
    b: Any = None
    pairs: tuple = ()
    groups: Any = None

    def __post_init__(self):
        op = "MeansRotation"
        if self.groups is not None:
            self._check_groups(op)
            return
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
            check_groups(by, a, b, op)

    def _check_groups(self, op: str) -> None:
        if self.a is not None or self.b is not None or self.pairs:
            raise ValueError(f"{op}: give either a and b (and pairs) or groups=, not both")
        if self.by is None:
            raise ValueError(f"{op}: by must name the metadata column that defines the groups")
        groups = self.groups
        if isinstance(groups, (str, bytes)) or not isinstance(groups, (list, tuple)):
            raise TypeError(f"{op}: groups must be a list of group values (each a value or a "
                            f"list of values), not {type(groups).__name__}")
        if len(groups) < 2:
            raise ValueError(f"{op}: groups names {len(groups)} group; give at least two groups")
        for i, j in itertools.combinations(range(len(groups)), 2):
            check_groups(self.by, groups[i], groups[j], op)
        object.__setattr__(self, "groups", tuple(groups))

    def contrasts(self) -> list:
        """Every contrast as a ``(by, a, b)`` triple, the first one first.

        Returns
        -------
        list of tuple
            ``(by, a, b)`` of MR1, then of each entry of ``pairs``. With
            ``groups``: one triple per MR axis, of consecutive groups (every MR
            axis is built from all of them).

        Examples
        --------
        >>> MeansRotation("condition", "treatment", "control",
        ...               pairs=[("site", "north", "south")]).contrasts()
        [('condition', 'treatment', 'control'), ('site', 'north', 'south')]
        """
        if self.groups is not None:
            # One entry per MR axis, each of the column ``by``: consecutive groups.
            return [(self.by, g, h) for g, h in zip(self.groups[:-1], self.groups[1:])]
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
        if self.groups is not None:
            return self._compute_groups(centred, metadata)
        pairs = [(group_rows(metadata, by, a, "fit"), group_rows(metadata, by, b, "fit"))
                 for by, a, b in self.contrasts()]
        result = _libtav.means_rotation(centred, pairs)
        r = np.array(result["rotation"], dtype=np.float64)
        k = len(pairs)
        for j, (rows_a, rows_b) in enumerate(pairs):
            direction = centred[rows_a].mean(axis=0) - centred[rows_b].mean(axis=0)
            if float(direction @ r[:, j]) < 0:
                r[:, j] = -r[:, j]
        svd_signs(r, range(k, r.shape[1]))
        return r, np.asarray(result["eigenvalues"]), list(result["column_names"])

    def _compute_groups(self, centred: np.ndarray, metadata: pd.DataFrame):
        """MR1 ... MR(k-1) through the groups' means (see the class), then the SVD of the rest."""
        centred = np.asarray(centred, dtype=np.float64)
        rows = [group_rows(metadata, self.by, g, "fit") for g in self.groups]
        k = len(rows)
        sizes = np.array([len(r) for r in rows], dtype=np.float64)
        means = np.array([centred[r].mean(axis=0) for r in rows])
        middle = sizes @ means / sizes.sum()
        weighted = np.sqrt(sizes)[:, None] * (means - middle)
        _, singular, vt = np.linalg.svd(weighted, full_matrices=False)
        scale = max(float(np.abs(centred).max()) if centred.size else 0.0, 1e-300)
        if len(singular) < k - 1 or singular[k - 2] <= 1e-12 * scale * np.sqrt(sizes.sum()):
            raise ValueError(f"fit: the means of the {k} groups of {self.by!r} span fewer than "
                             f"{k - 1} directions (two groups with the same mean, or more "
                             "groups than connections); give fewer groups")
        axes = vt[:k - 1].T.copy()
        last = means[-1] - middle
        for j in range(k - 1):
            coordinate = float(last @ axes[:, j])
            if abs(coordinate) <= 1e-12 * max(float(np.linalg.norm(last)), 1e-300):
                svd_signs(axes, [j])
            elif coordinate < 0:
                axes[:, j] = -axes[:, j]
        names = [f"MR{j + 1}" for j in range(k - 1)]
        result = _libtav.complete_rotation(centred, axes, names)
        r = np.array(result["rotation"], dtype=np.float64)
        svd_signs(r, range(k - 1, r.shape[1]))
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
        if self.groups is not None:
            return f"means: {self.by} " + ", ".join(map(repr, self.groups))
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
        if self.groups is not None:
            labels = np.full(len(metadata), None, dtype=object)
            for g, value in enumerate(self.groups):
                labels[group_rows(metadata, self.by, value, "fit")] = g
            return {position: AxisGroups(labels, ordered=False)
                    for position in range(len(self.groups) - 1)}
        for position, (by, a, b) in enumerate(self.contrasts()):
            labels = np.full(len(metadata), None, dtype=object)
            labels[group_rows(metadata, by, a, "fit")] = "a"
            labels[group_rows(metadata, by, b, "fit")] = "b"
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
            of values stays a list. With ``groups``: ``by`` and ``groups``.
            ``MeansRotation(**params)`` rebuilds it.

        Examples
        --------
        >>> MeansRotation("condition", "treatment", ["control", "waitlist"]).params()
        {'by': 'condition', 'a': 'treatment', 'b': ['control', 'waitlist'], 'pairs': []}
        """
        if self.groups is not None:
            return {"by": plain_value(self.by), "groups": [plain_value(g) for g in self.groups]}
        return {"by": plain_value(self.by), "a": plain_value(self.a),
                "b": plain_value(self.b),
                "pairs": [[plain_value(v) for v in pair] for pair in self.pairs]}

    def _repr_html_(self) -> str:
        from zu_tav.reporting.display import rotation_html

        return rotation_html(self)


def check_groups(by, a, b, op: str) -> None:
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
