"""The summary of a fitted model, as text or as an HTML table (a notebook's display).

The HTML comes from the template ``templates/summary.html`` with autoescaping, so a
rotation described with a group whose name looks like markup shows as that text.
"""

from __future__ import annotations

import html
from dataclasses import dataclass
from typing import Any

import pandas as pd

__all__ = ["Summary"]


def _three(value) -> str:
    """A cell of the table of axes: a float to three decimals, anything else as text."""
    if isinstance(value, float):
        return "NaN" if value != value else f"{value:.3f}"
    return str(value)


@dataclass(frozen=True, eq=False)
class Summary:
    """The summary of a fitted model, as text or as an HTML table.

    ``str(summary)`` is :meth:`as_text`, so ``print(model.summary())`` prints the
    text; a notebook shows :meth:`as_html`.

    Attributes
    ----------
    n_units, n_codes, n_connections : int
        The size of the data the model was fitted from.
    ordered : bool
        Whether the connections are directed.
    rotation : str
        The rotation, described by :func:`describe_rotation`.
    normalize, center : bool
        The options of the fit.
    table : pandas.DataFrame
        Per leading axis (up to four): ``variance``, and the fit's ``r`` and
        ``rho`` (over unit pairs in both orders; :attr:`Model.fit_quality`).

    Examples
    --------
    >>> import pandas as pd
    >>> table = pd.DataFrame({"variance": [0.4], "r": [0.9], "rho": [0.8]},
    ...                      index=pd.Index(["SVD1"], name="axis"))
    >>> summary = Summary(n_units=10, n_codes=3, n_connections=3, ordered=False,
    ...                   rotation="svd", normalize=True, center=True, table=table)
    >>> print(summary)
    Network model
      units: 10   codes: 3   connections: 3 (undirected)
      rotation: svd   normalize: True   center: True
    <BLANKLINE>
          variance     r   rho
    axis
    SVD1     0.400 0.900 0.800
    """

    n_units: int
    n_codes: int
    n_connections: int
    ordered: bool
    rotation: str
    normalize: Any
    center: Any
    table: pd.DataFrame

    def _settings(self) -> list:
        return [
            ("units", self.n_units), ("codes", self.n_codes),
            ("connections", f"{self.n_connections} ({'ordered' if self.ordered else 'undirected'})"),
            ("rotation", self.rotation), ("normalize", self.normalize), ("center", self.center),
        ]

    def as_text(self) -> str:
        """The summary as plain text: two lines of settings, then the table of axes.

        Returns
        -------
        str
            What ``print(model.summary())`` prints.

        Examples
        --------
        >>> import pandas as pd
        >>> table = pd.DataFrame({"variance": [0.4], "r": [0.9], "rho": [0.8]})
        >>> text = Summary(10, 3, 3, False, "svd", True, True, table).as_text()
        >>> text.splitlines()[0]
        'Network model'
        """
        settings = [f"{name}: {value}" for name, value in self._settings()]
        lines = [
            "Network model",
            "  " + "   ".join(settings[:3]),
            "  " + "   ".join(settings[3:]),
            "",
            self.table.to_string(float_format=lambda v: f"{v:.3f}"),
        ]
        return "\n".join(lines)

    def as_html(self) -> str:
        """The summary as HTML: a table of the settings and a table of the axes.

        Returns
        -------
        str
            An HTML fragment, every value escaped.

        Examples
        --------
        >>> import pandas as pd
        >>> table = pd.DataFrame({"variance": [0.4], "r": [0.9], "rho": [0.8]})
        >>> page = Summary(10, 3, 3, False, "means: group 'a' vs 'b'", True, True, table).as_html()
        >>> "<td>means: group &#x27;a&#x27; vs &#x27;b&#x27;</td>" in page
        True
        """
        from markupsafe import Markup

        from zu_tav.reporting.page import template

        # The settings are escaped as the standard library escapes them (a quote as &#x27;),
        # as this display always wrote them; the template takes them as escaped.
        def escaped(value) -> Markup:
            return Markup(html.escape(str(value)))

        table = self.table
        names = [n for n in (table.index.names or []) if n is not None]
        return template("summary.html").render(
            settings=[(escaped(name), escaped(value)) for name, value in self._settings()],
            columns=[str(c) for c in table.columns],
            index_name=" · ".join(map(str, names)) if names else None,
            rows=[(str(label), [_three(v) for v in values])
                  for label, values in zip(table.index, table.itertuples(index=False, name=None))],
        ).rstrip("\n")

    def _repr_html_(self) -> str:
        return self.as_html()

    def __str__(self) -> str:
        return self.as_text()
