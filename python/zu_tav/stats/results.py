"""The result objects of the group comparisons: :class:`ComparisonResult` (the axes),
:class:`ConnectionsResult` and :class:`TopDifferencesResult` (the connections), and
:class:`ResultSummary`, a result printed as text or HTML.

Each result holds its ``table``, the :class:`~zu_tav.stats.design.ComparisonDesign` it
was computed for, how its permutations were taken, and the notes and warnings a
reader must see.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional, Sequence

import pandas as pd

from zu_tav.method.selection import values_of

if TYPE_CHECKING:
    from zu_tav.stats.design import ComparisonDesign
    from zu_tav.stats.permutations import PermutationPlan

__all__ = ["ResultSummary", "ComparisonResult", "ConnectionsResult", "TopDifferencesResult"]


class ResultSummary:
    """A result printed: a title, the design and the tests in words, the table and the notes.

    ``str(summary)`` is :meth:`as_text`; a notebook shows :meth:`as_html`. Both print a
    value within 1e-12 of its column's largest magnitude as 0 (the rounding left of a
    zero difference); :attr:`table` keeps every value as computed. Given ``groups``,
    the HTML names them in the columns: ``mean_a`` is ``mean treatment``.
    """

    def __init__(self, title: str, lines: Sequence[str], table: pd.DataFrame,
                 notes: Sequence[str], groups: Optional[tuple] = None):
        self.title, self.lines, self.table, self.notes = title, list(lines), table, list(notes)
        self.groups = groups

    def as_text(self) -> str:
        """The summary as plain text.

        Returns
        -------
        str
        """
        from zu_tav.reporting.display import zeroed

        with pd.option_context("display.width", 120, "display.max_columns", 30):
            body = zeroed(self.table).to_string(float_format=lambda v: f"{v:.4g}")
        parts = [self.title] + [f"  {line}" for line in self.lines] + ["", body]
        if self.notes:
            parts += [""] + [note if note.startswith("warning: ") else f"note: {note}"
                             for note in self.notes]
        return "\n".join(parts)

    def columns(self) -> list:
        """The table's columns as the HTML names them: a column of one group (``n_a``,
        ``mean_b``) named after the group (``n treatment``, ``mean control``).

        Returns
        -------
        list of str

        Examples
        --------
        >>> import pandas as pd
        >>> table = pd.DataFrame({"mean_a": [0.1], "mean_b": [0.2], "difference": [-0.1]})
        >>> ResultSummary("t", [], table, [], groups=("treatment", "control")).columns()
        ['mean treatment', 'mean control', 'difference']
        """
        from zu_tav.reporting.display import label

        names = [label(c) for c in self.table.columns]
        if self.groups is None:
            return names
        a, b = (", ".join(str(v) for v in values_of(g)) for g in self.groups)
        if a == b:  # two groups that print alike (1 and "1"): their reprs tell them apart
            a, b = (repr(g) for g in self.groups)
        out = []
        for name in names:
            stem, _, side = name.rpartition("_")
            out.append(f"{stem} {a}" if stem and side == "a" else
                       f"{stem} {b}" if stem and side == "b" else name)
        return out

    def as_html(self) -> str:
        """The summary as an HTML fragment: the title, the design, the table, the notes.

        Returns
        -------
        str
            Every value escaped.
        """
        from zu_tav.reporting import display as _display

        table = _display.table(_display.zeroed(self.table), columns=self.columns(),
                               max_rows=None, max_columns=None)
        return _display.render(self.title, lines=self.lines, tables=[table], notes=self.notes)

    def _repr_html_(self) -> str:
        return self.as_html()

    def __str__(self) -> str:
        return self.as_text()

    __repr__ = __str__


class _Result:
    """What the comparisons share: the table, the design, the permutations and the notes."""

    _title = ""

    def __init__(self, table: pd.DataFrame, design: ComparisonDesign, *, permutations: int,
                 seed: int, plan: Optional[PermutationPlan], notes: Sequence[str] = (),
                 warned: Sequence[str] = ()):
        self.table = table
        self.design = design
        self.permutations = permutations
        self.seed = seed
        self.exact = bool(plan.exact) if plan is not None else False
        self.min_p = plan.min_p if plan is not None else None
        self.notes = tuple(notes)
        self.warnings = tuple(warned)

    def _lines(self) -> list:
        lines = self.design.lines()
        if self.permutations:
            how = ("exact, every distinct relabelling once" if self.exact
                   else f"{self.permutations:,} random relabellings")
            lines.append(f"permutations: {how} (seed {self.seed}); smallest reachable p "
                         f"{self.min_p:.3g}")
        else:
            lines.append("permutations: none")
        return lines

    def summary(self) -> ResultSummary:
        """The result as text or HTML: ``print(result.summary())``.

        Returns
        -------
        ResultSummary
        """
        return ResultSummary(self._title, self._lines(), self.table,
                             [f"warning: {w}" for w in self.warnings] + list(self.notes),
                             groups=(self.design.a, self.design.b))

    def _repr_html_(self) -> str:
        return self.summary().as_html()

    def __repr__(self) -> str:
        d = self.design
        return (f"{type(self).__name__}({d.by!r}: {d.a!r} vs {d.b!r}, {d.kind}, "
                f"{len(self.table)} rows, permutations={self.permutations})")


class ComparisonResult(_Result):
    """The two groups compared on each axis: the result of :func:`compare`.

    Attributes
    ----------
    table : pandas.DataFrame
        One row per axis (see :func:`compare`).
    design : ComparisonDesign
        The groups and the design (independent, paired, clustered), the units
        and pairs or clusters counted, the units left out.
    tests : tuple of str
        The tests of the table (``"Welch t"``, ``"Mann-Whitney U"``, or the
        paired ones).
    permutations, seed : int
        The permutations asked for and their seed.
    exact : bool
        Whether the permutation test took every distinct relabelling once.
    min_p : float or None
        The smallest permutation p value the design can reach (None without
        permutations).
    built_from : tuple of str
        The axes built from the compared groups.
    largest : str or None
        Among the axes of the table not built from the groups, the one of largest
        |t| (the paired t for pairs; on the clusters' means with clusters).
    largest_p : float
        The permutation p value of that choice: the largest |t| over those axes,
        relabelled, against the largest observed (NaN without permutations, or
        with fewer than two units or clusters in a group).
    notes : tuple of str
        What a reader must know: axes built from the groups, a design whose
        smallest p value is above 0.05.
    warnings : tuple of str
        The messages of the :class:`DesignWarning` the call gave.
    """

    _title = "Groups compared on the axes"

    def __init__(self, table, design, *, tests, built_from=(), largest=None,
                 largest_p=float("nan"), **kwargs):
        super().__init__(table, design, **kwargs)
        self.tests = tuple(tests)
        self.built_from = tuple(built_from)
        self.largest = largest
        self.largest_p = largest_p

    def _lines(self) -> list:
        return super()._lines() + ["tests: " + ", ".join(self.tests)]


class ConnectionsResult(_Result):
    """Every connection tested between the two groups: the result of :func:`compare_connections`.

    Attributes
    ----------
    table : pandas.DataFrame
        One row per connection (see :func:`compare_connections`).
    design : ComparisonDesign
    permutations, seed : int
    conf_level : float
        The level of the intervals.
    exact, min_p, notes, warnings
        As in :class:`ComparisonResult`.
    """

    _title = "Connections compared"

    def __init__(self, table, design, *, conf_level, **kwargs):
        super().__init__(table, design, **kwargs)
        self.conf_level = conf_level


class TopDifferencesResult(ConnectionsResult):
    """The connections that differ most: the result of :func:`top_differences`.

    Attributes
    ----------
    k : int
        How many connections were kept.
    alpha : float
        The false discovery rate of ``significant``.
    table, design, permutations, seed, conf_level, exact, min_p, notes
        As in :class:`ConnectionsResult`.
    """

    _title = "Connections that differ most"

    def __init__(self, table, design, *, k, alpha, **kwargs):
        super().__init__(table, design, **kwargs)
        self.k, self.alpha = k, alpha
