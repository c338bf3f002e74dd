"""What an analysis returns: :class:`Results` (every result of one run, ready to report) and
:class:`Excerpts` (the lines of talk behind one connection). :mod:`zu_tav.analysis` makes
them; this module imports only the standard library when loaded."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Optional

if TYPE_CHECKING:
    from zu_tav.analysis import Settings

__all__ = ["Excerpts", "Results"]


@dataclass
class Excerpts:
    """The lines of talk behind one connection that differs between the groups.

    ``lines`` is the table of :func:`zu_tav.excerpts` (or None with ``reason``,
    when the lines were not kept); ``group`` is the group where the connection is
    stronger, ``row`` the connection's row of the tests.
    """

    connection: str
    group: Any
    row: Any
    lines: Any = None
    reason: str = ""


@dataclass
class Results:
    """What one analysis found: the inputs it used and every result, ready to report.

    Attributes
    ----------
    settings : Settings
        The settings of the run (``data`` holds the path when one was read).
    accumulation : Accumulation
    model : Model
    window : int or "whole"
        The window used.
    window_suggestion : WindowSuggestion or None
        The suggestion the window came from (``window="suggest"``); None when the
        window was given.
    comparison, connections : ComparisonResult, ConnectionsResult or None
        The groups on each axis, and every connection tested (None without
        ``compare``); ``.table`` is each one's DataFrame.
    top : pandas.DataFrame or None
        The ``settings.top`` connections that differ most, with ``significant``.
    excerpts : list of Excerpts
    warnings : list of str
        Everything a reader must know before reading on.
    groups : (column, a, b), (column, v1, ..., vk) or None
        The compared groups, the values as they occur in the column.
    groups_comparison : GroupsComparisonResult or None
        More than two groups: :func:`zu_tav.compare` with ``groups=`` (then no
        ``comparison``, ``connections``, ``top`` nor excerpts).
    findings : pandas.DataFrame
        Every claim the report states, significant or not, one row each:
        ``kind`` (``"axis"``, ``"connection"``, ...), ``about`` (the axis or the
        connection), ``test``, ``statistic``, ``p_value``, ``q_value`` (the
        corrected p; NaN where none applies), ``stated_significant`` (whether the
        report's words call it a difference), and the effect: ``effect`` (its
        name: ``cohens_d`` or ``d_z``), ``effect_size`` with ``effect_low`` and
        ``effect_high`` (its interval at ``conf_level``, by inverting the
        noncentral t; on an axis built from the groups the size is descriptive
        and so is its interval), ``magnitude``
        (negligible below 0.2, small, medium from 0.5, large from 0.8) and, for an
        axis, ``variance`` (its share of the variance). The page's sentences are
        made from this table.
    trajectories : pandas.DataFrame or None
        With segments: each segment's mean point on the first two axes, per
        compared group (or of all units), with its interval
        (:func:`zu_tav.stats.trajectories.segment_means`).
    change : (first, last) or None
        With segments: the two segments between which movement is tested.
    sensitivity : pandas.DataFrame or None
        With a comparison: the headline and the connections again at other
        windows (:func:`sensitivity`), for more than two groups the omnibus test
        and the pairs; None when not asked for or when the analysis began from a
        model (without the table).
    regression : RegressionResult or None
        With ``regress``: the regression's coefficients, intervals and permutation p
        values (:func:`zu_tav.regress`).
    movement : pandas.DataFrame or None
        With segments: the tests of movement on the first two axes
        (:func:`zu_tav.stats.trajectories.change`): the change of all units between
        the two segments and, with two groups, whether they move differently.
    """

    settings: Settings
    accumulation: Any
    model: Any
    window: Any
    window_suggestion: Any = None
    comparison: Any = None
    connections: Any = None
    top: Any = None
    excerpts: list = field(default_factory=list)
    warnings: list = field(default_factory=list)
    groups: Optional[tuple] = None
    groups_comparison: Any = None
    trajectories: Any = None
    change: Optional[tuple] = None
    movement: Any = None
    findings: Any = None
    sensitivity: Any = None
    regression: Any = None
    timings: dict = field(default_factory=dict)

    def report(self, out, *, force: bool = False):
        """Write these results' report folder; see :func:`zu_tav.report`."""
        from zu_tav.reporting.write import report

        return report(self, out, force=force)

    def __repr__(self) -> str:
        acc = self.accumulation
        what = (f"{self.groups[0]}: {' vs '.join(map(repr, self.groups[1:]))}"
                if self.groups else "no comparison")
        return (f"Results({acc.n_units} units, window {self.window}, "
                f"{len(self.model.axes)} axes, {what})")

    def _repr_html_(self) -> str:
        import pandas as pd

        from zu_tav.reporting import display as _display
        from zu_tav.reporting.numbers import format_number, format_p
        from zu_tav.method.rotations import describe_rotation

        acc, model = self.accumulation, self.model
        window = self.window
        if self.window_suggestion is not None:
            window = (f"{window} (suggested; "
                      f"{'reliable' if self.window_suggestion.reliable else 'not reliable'})")
        rows = [("units", acc.n_units), ("codes", len(acc.codes)),
                ("connections", acc.connection_counts.shape[1]), ("window", window),
                ("axes", len(model.axes)),
                ("rotation", describe_rotation(model.settings.get("rotation")))]
        if acc.units_left_out:
            rows.append(("units left out", acc.units_left_out))
        if acc.segments is not None:
            rows.append(("segments", _display.short(acc.segments)))
        if self.groups is not None:
            rows.append(("groups", f"{self.groups[0]}: "
                                   f"{' vs '.join(map(str, self.groups[1:]))}"))
        lines = []
        findings = self.findings
        if findings is not None and len(findings):
            head = findings.iloc[0]
            effect = ""
            if isinstance(head.get("effect"), str) and math.isfinite(head.get("effect_size", math.nan)):
                effect = (f"; {head['effect']} = {format_number(head['effect_size'], decimals=2)}"
                          f" [{format_number(head['effect_low'], decimals=2)}, "
                          f"{format_number(head['effect_high'], decimals=2)}]"
                          + (f" ({head['magnitude']})" if isinstance(head.get("magnitude"), str)
                             else ""))
            p = head.get("p_value", math.nan)
            lines.append(f"Headline ({head['kind']} {head['about']}): p = {format_p(p)}{effect}; "
                         f"{'a difference' if head['stated_significant'] else 'no difference'} "
                         f"is stated. Test: {head['test']}.")
            kinds = findings["kind"].value_counts(sort=False)
            stated = findings.groupby("kind", sort=False)["stated_significant"].sum()
            rows.append(("findings", "; ".join(f"{kind}: {int(stated[kind])} of {int(n)} stated "
                                               "significant" for kind, n in kinds.items())))
        changed = [(name, _display.short(value) if isinstance(value, (list, tuple)) else value)
                   for name, value in self.settings.changed().items()]
        tables = []
        if changed:
            frame = pd.DataFrame({"value": [str(v) for _, v in changed]},
                                 index=pd.Index([n for n, _ in changed], name="setting"))
            tables.append(_display.table(frame, caption="Settings changed from their defaults",
                                         max_rows=None, what="settings"))
        notes = [f"warning: {w}" for w in self.warnings]
        return _display.render("Analysis results", rows, lines=lines, tables=tables,
                               notes=notes)
