"""The means rotation: one axis through the means of each of its contrasts' two groups."""

from __future__ import annotations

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
            check_groups(by, a, b, op)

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
            of values stays a list. ``MeansRotation(**params)`` rebuilds it.

        Examples
        --------
        >>> MeansRotation("condition", "treatment", ["control", "waitlist"]).params()
        {'by': 'condition', 'a': 'treatment', 'b': ['control', 'waitlist'], 'pairs': []}
        """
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
