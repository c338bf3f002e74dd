"""Named axes: axes given by the analyst, kept exactly and completed by an SVD of the rest."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional, Sequence

import numpy as np
import pandas as pd

from zu_tav import _libtav
from zu_tav.method.rotations.axes import plain_value, svd_signs

__all__ = ["NamedAxes"]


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
        svd_signs(r, range(axes.shape[1], r.shape[1]))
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
            connections = [plain_value(v) for v in axes.index.tolist()]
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
