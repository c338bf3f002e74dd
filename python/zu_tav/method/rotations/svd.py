"""The SVD rotation: the principal axes of the centred line weights."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

from zu_tav.method.rotations.axes import svd_rotation

__all__ = ["SVDRotation"]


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
        return svd_rotation(centred)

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
