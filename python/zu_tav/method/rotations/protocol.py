"""What a rotation is: the :class:`Rotation` protocol that :func:`zu_tav.fit` accepts.

A rotation turns the centred line weights into axes. Any object with the four methods
of :class:`Rotation` is one: :func:`zu_tav.fit` takes it as it is, and a model fitted
with it can be saved when its class is registered by name
(:func:`zu_tav.method.rotations.register_rotation`). :class:`AxisGroups` holds the units an
axis was built from, which the built-in rotations use to answer ``built_from``.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Protocol, runtime_checkable

import numpy as np
import pandas as pd

__all__ = ["Rotation", "ROTATION_METHODS", "missing_methods", "AxisGroups"]

#: The methods every rotation has, in the order :class:`Rotation` documents them.
ROTATION_METHODS = ("compute", "describe", "built_from", "params")


@runtime_checkable
class Rotation(Protocol):
    """The contract of a rotation: four methods, from which :func:`zu_tav.fit` builds the axes.

    Any object with these methods is a rotation; it need not derive from this class.
    The built-in ones are :class:`~zu_tav.SVDRotation`, :class:`~zu_tav.MeansRotation`,
    :class:`~zu_tav.GeneralizedRotation` and :class:`~zu_tav.NamedAxes`, registered by
    the names ``"svd"``, ``"means"``, ``"generalized"`` and ``"named"``.

    Methods
    -------
    compute(centred, metadata, connections)
        Called once by :func:`zu_tav.fit` with the centred line weights (a float64
        array of shape (n_units, n_connections)), the units' metadata (a DataFrame,
        one row per unit, in the same order) and the connection labels (a list of
        str, one per column). Returns ``(rotation, eigenvalues, axis_names)``:
        ``rotation`` a float64 array of shape (n_connections, n_axes) with
        ``1 <= n_axes <= n_connections``, one axis per column, each of length 1
        (the axes should be orthonormal; :func:`zu_tav.fit` reports by how much
        they are not in ``Model.rotation_orthogonality`` and ``Model.warnings``);
        ``eigenvalues`` an array of n_axes floats, the variance each axis carries
        by the rotation's own measure (0 where it has none); ``axis_names`` a list
        of n_axes different str. The points are ``centred @ rotation``. A setting
        the data cannot satisfy is refused with ValueError, its message beginning
        ``"fit: "``.
    describe()
        A short str for summaries, reports and logs, such as ``"svd"``.
    built_from(position, metadata, rows_a, rows_b)
        Whether the axis at ``position`` (an int) was built from the two groups of
        units at the positions ``rows_a`` and ``rows_b`` (arrays of int) of the
        ``metadata`` the model was fitted from: True makes a comparison of those
        groups on that axis circular, and :func:`zu_tav.compare` says so. A bool;
        False for axes found without groups.
    params()
        The rotation's settings as a dict of plain values (str, int, float, bool,
        None, and lists and dicts of them: what JSON can hold), from which the
        rotation is rebuilt: by the class's ``from_params(params)`` where it has
        one, else by ``cls(**params)``. A saved model keeps them.

    Attributes
    ----------
    None
        A rotation keeps whatever settings it needs; the contract is its methods.

    Examples
    --------
    A rotation that takes the first connections as its axes, as they are:

    >>> import numpy as np
    >>> class FirstConnections:
    ...     def __init__(self, k=2):
    ...         self.k = k
    ...     def compute(self, centred, metadata, connections):
    ...         axes = np.eye(len(connections))
    ...         return axes, np.zeros(len(connections)), [f"C{j + 1}" for j in range(len(connections))]
    ...     def describe(self):
    ...         return "first connections"
    ...     def built_from(self, position, metadata, rows_a, rows_b):
    ...         return False
    ...     def params(self):
    ...         return {"k": self.k}
    >>> isinstance(FirstConnections(), Rotation), missing_methods(FirstConnections())
    (True, [])
    """

    def compute(self, centred: np.ndarray, metadata: pd.DataFrame,
                connections: list) -> tuple:
        """The axes: ``(rotation, eigenvalues, axis_names)``, as the class describes."""
        ...

    def describe(self) -> str:
        """A short description for summaries, reports and logs."""
        ...

    def built_from(self, position: int, metadata: pd.DataFrame, rows_a,
                   rows_b) -> bool:
        """Whether the axis at ``position`` was built from these two groups of units."""
        ...

    def params(self) -> dict:
        """The settings as plain values, from which the rotation is rebuilt."""
        ...


def missing_methods(candidate: Any) -> list:
    """The methods of :class:`Rotation` that ``candidate`` lacks, in the protocol's order.

    Parameters
    ----------
    candidate : object
        A rotation object, or a class of them.

    Returns
    -------
    list of str
        Empty when ``candidate`` has every method.

    Examples
    --------
    >>> missing_methods(3)
    ['compute', 'describe', 'built_from', 'params']
    """
    return [name for name in ROTATION_METHODS if not callable(getattr(candidate, name, None))]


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
