"""The report: one self-contained HTML page that states what was found, then shows how.

:func:`report` writes a folder: the tables as CSV files, every picture as PNG (at a
print resolution) and SVG, and ``report.html``. The page opens with the warnings a
reader must see first, then the findings in words with their numbers, then the
pictures and the tables. It is rendered from a template with autoescaping, so every
value that comes from the data (column names, unit labels, group values, excerpts)
appears as text; pictures are embedded as ``data:`` URIs and the style sheet is
inline, so the page reads the same offline, mailed or archived. The command line's
``zu-tav analyze`` calls the same function.
"""

from __future__ import annotations

import base64
import contextlib
import datetime
import shlex
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional, Sequence

import numpy as np
import pandas as pd

from ._csv import write_csv as _write_csv
from ._format import format_number, format_p, table_cells
from ._labels import unit_label
from ._output import GENERATOR

__all__ = ["report", "write_report", "write_window_report", "window_files", "Report", "GENERATOR"]

#: Rows of a long table shown unfolded; the CSV files hold every row.
REPORT_ROWS = 40
#: Connections whose excerpts the report shows by default.
TOP_CONNECTIONS = 3


# ------------------------------------------------------------------ the page


@dataclass
class _Table:
    columns: list
    rows: list
    text: list
    index_name: Optional[str]
    caption: str = ""
    more: str = ""
    folded: bool = False
    summary: str = ""
    css: str = ""


@dataclass
class _Section:
    heading: str
    id: str
    parts: list = field(default_factory=list)


def _slug(text: str, taken: set) -> str:
    base = "".join(c if c.isalnum() else "-" for c in str(text).lower()).strip("-")[:40] or "part"
    slug, k = base, 2
    while slug in taken:
        slug, k = f"{base}-{k}", k + 1
    taken.add(slug)
    return slug


class Report:
    """An HTML page built section by section; :meth:`html` renders it whole.

    A level-2 :meth:`heading` opens a section; paragraphs, tables and pictures go
    into the current one. Every text is escaped: by the template, and a table's
    cells as :meth:`table` writes its rows; :meth:`table` formats numbers for
    reading (see :func:`format_table`).

    Examples
    --------
    >>> page = Report("Groups <a> & <b>")
    >>> page.heading("Results")
    >>> page.paragraph("x < y")
    >>> "<h1>Groups &lt;a&gt; &amp; &lt;b&gt;</h1>" in page.html()
    True
    """

    def __init__(self, title: str):
        self.title = str(title)
        self.warnings: list = []
        self.findings: list = []
        self._sections: list = []
        self._ids: set = set()

    def _current(self) -> _Section:
        if not self._sections:
            self.heading("Details")
        return self._sections[-1]

    def heading(self, text: str, level: int = 2) -> None:
        level = min(max(int(level), 2), 4)
        if level == 2:
            self._sections.append(_Section(str(text), _slug(text, self._ids)))
        else:
            self._current().parts.append({"kind": "heading", "level": level, "text": str(text)})

    def paragraph(self, text: str, note: bool = False) -> None:
        self._current().parts.append({"kind": "paragraph", "text": str(text), "note": note})

    def code(self, text: str) -> None:
        self._current().parts.append({"kind": "code", "text": str(text)})

    def items(self, texts) -> None:
        """A bulleted list of plain texts."""
        self._current().parts.append({"kind": "items", "entries": [str(t) for t in texts]})

    def settings(self, pairs) -> None:
        """A two-column table of (name, value) pairs."""
        self._current().parts.append({"kind": "settings",
                                      "pairs": [(str(k), str(v)) for k, v in pairs]})

    def table(self, frame: pd.DataFrame, max_rows: Optional[int] = None, more: str = "",
              text: bool = False, index: bool = True, caption: str = "",
              fold: Optional[str] = None) -> None:
        """A DataFrame as a table for people, cut to ``max_rows`` rows with a note.

        ``fold`` puts the table inside a ``<details>`` element whose summary is the
        given text. ``text=True`` left-aligns every column.
        """
        shown = frame if max_rows is None or len(frame) <= max_rows else frame.head(max_rows)
        cells = table_cells(shown)
        is_text = [text or not _is_numeric(shown[c]) for c in shown.columns]
        index_name = None
        if index:
            names = [n for n in (shown.index.names or []) if n is not None]
            index_name = " · ".join(map(str, names)) if names else ""
        # A row's cells are written here, each escaped, rather than one by one in the
        # template: a table of units' line weights has thousands of them.
        from markupsafe import Markup, escape

        kinds = ["text" if t else "number" for t in is_text]
        rows = [{"label": unit_label(label),
                 "cells": Markup("".join([f'<td class="{kind}">{escape(value)}</td>'
                                          for kind, value in zip(kinds, values)]))}
                for label, values in zip(shown.index, zip(*cells) if cells else [()] * len(shown))]
        note = ""
        if len(shown) < len(frame):
            note = f"The first {len(shown)} of {len(frame)} rows" + (f"; {more}" if more else ".")
        self._current().parts.append({"kind": "table", "table": _Table(
            columns=[str(c) for c in shown.columns], rows=rows, text=is_text,
            index_name=index_name, caption=caption, more=note, folded=fold is not None,
            summary=fold or "")})

    def image(self, png: bytes, alt: str, caption: str = "", files: str = "") -> None:
        from markupsafe import Markup

        # Base64 has no character that markup escapes: the picture goes in unscanned.
        data = Markup(base64.b64encode(png).decode("ascii"))
        self._current().parts.append({"kind": "figure", "figure": {
            "data": data, "alt": str(alt), "caption": str(caption), "files": files}})

    def markup(self, fragment) -> None:
        """Markup this package made itself (already escaped), inserted as it is."""
        self._current().parts.append({"kind": "html", "markup": fragment})

    def html(self) -> str:
        from importlib import metadata

        try:
            version = metadata.version("zu_tav")
        except metadata.PackageNotFoundError:
            version = "(development tree)"
        stamp = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
        from .explore import CONTENT_SECURITY_POLICY

        return _template().render(policy=CONTENT_SECURITY_POLICY, title=self.title, version=version, stamp=stamp,
                                  warnings=self.warnings, findings=self.findings,
                                  sections=self._sections)


def _template():
    import jinja2

    environment = jinja2.Environment(
        loader=jinja2.PackageLoader("zu_tav", "templates"),
        autoescape=True, undefined=jinja2.StrictUndefined, keep_trailing_newline=True,
    )
    return environment.get_template("report.html")


# ------------------------------------------------------------------ numbers for people


def _is_numeric(column: pd.Series) -> bool:
    return pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column)


# ------------------------------------------------------------------ the analysis's report


_FILE_NOTES = {
    "points.csv": "each unit's metadata and its position on every axis",
    "nodes.csv": "each code's position on every axis",
    "line_weights.csv": "each unit's normalised connection strengths",
    "fit_quality.csv": "per axis: share of variance, and how well the network picture fits the points",
    "comparison.csv": "per axis: the two groups' means and the tests of their difference",
    "connections.csv": "per connection: the two groups' means, their difference, its interval "
                       "and tests",
    "top_differences.csv": "the connections whose mean strength differs most between the groups",
    "excerpts.csv": "lines of talk behind the connections that differ most",
    "network.png": "the mean network of all units",
    "points.png": "the units and the codes in the first two axes",
    "difference.png": "the groups' mean networks and their difference",
    "window.csv": "the window suggestion's curve, per lag",
    "window.png": "the window suggestion's curve",
    "data.csv": "the synthetic coded table this demo analysed",
    "report.html": "this page",
}


def _describe_files(names) -> list:
    described = []
    for name in names:
        stem, _, suffix = name.rpartition(".")
        if suffix == "svg" and f"{stem}.png" in _FILE_NOTES:
            described.append(f"{name}: {_FILE_NOTES[stem + '.png']} (SVG, for print)")
        else:
            described.append(f"{name}: {_FILE_NOTES[name]}" if name in _FILE_NOTES else name)
    return described


def _no_progress(description: str):
    return contextlib.nullcontext()


def _window_text(window, longest: Optional[int] = None) -> str:
    from .accumulate import WHOLE

    if window in ("whole", WHOLE):
        return "the whole conversation up to each line"
    text = f"{window} lines (each line and the {int(window) - 1} before it)"
    if longest is not None and int(window) >= longest:
        text += (f"; no conversation is longer than {longest} lines, so the window equals the "
                 "whole conversation up to each line")
    return text


def _groups(compare) -> Optional[tuple]:
    if compare is None:
        return None
    if isinstance(compare, (str, bytes)) or len(compare) != 3:
        raise ValueError("report: compare must be (column, a, b), for example "
                         "('condition', 'treatment', 'control')")
    return tuple(compare)


def _axis_of_separation(comparison: pd.DataFrame) -> str:
    """The axis along which the groups lie furthest apart (largest effect size)."""
    column = "d_z" if "d_z" in comparison.columns else "cohens_d"
    sizes = comparison[column].abs()
    return str(sizes.idxmax()) if sizes.notna().any() else str(comparison.index[0])


def _group_sentence(comparison: pd.DataFrame, groups: tuple, alpha: float) -> str:
    by, a, b = groups
    axis = _axis_of_separation(comparison)
    row = comparison.loc[axis]
    paired = comparison.attrs.get("design") == "paired"
    mean_a, mean_b = format_number(row["mean_a"], decimals=2), format_number(row["mean_b"], decimals=2)
    if paired:
        pairs = ", ".join(map(str, _as_list(comparison.attrs.get("paired_by"))))
        design = (f"paired by {pairs}: each unit of {a} is matched with one of {b}, so the "
                  f"tests are on the {int(row['n_pairs'])} within-pair differences; paired t test p "
                  f"{_p_clause(row.get('paired_t_p'))}, Wilcoxon signed-rank p "
                  f"{_p_clause(row.get('wilcoxon_p'))}, d_z {format_number(row.get('d_z'), decimals=2)}")
    else:
        design = (f"independent groups, as no pairing was given: Welch t test p "
                  f"{_p_clause(row.get('t_p'))}, "
                  f"Mann-Whitney p {_p_clause(row.get('u_p'))}, Cohen's d "
                  f"{format_number(row.get('cohens_d'), decimals=2)}")
    sentence = (f"The units with {by} {a} (n = {int(row['n_a'])}) and {by} {b} "
                f"(n = {int(row['n_b'])}) lie furthest apart on {axis}: mean {mean_a} against "
                f"{mean_b} ({design}).")
    alone = int(comparison.attrs.get("unpaired_a", 0) or 0) + \
        int(comparison.attrs.get("unpaired_b", 0) or 0)
    if paired and alone:
        sentence += f" {alone} units without a partner in the other group were left out."
    if "permutation_p" in comparison.columns and pd.notna(row.get("permutation_p")):
        if row.get("permutation_test") == "full space":
            what = (f"since {axis} was built to separate these groups, the test permutes the "
                    "groups and measures the distance between their means over all connections")
        elif paired:
            what = (f"the signs of the within-pair differences flipped, their mean on {axis}")
        else:
            what = f"the groups permuted, the difference of their means on {axis}"
        sentence += (f" A permutation test ({what}) gives p {_p_clause(row['permutation_p'])}"
                     f" over {comparison.attrs.get('permutations', 0):,} permutations."
                     if comparison.attrs.get("permutations") else
                     f" A permutation test ({what}) gives p {_p_clause(row['permutation_p'])}.")
    return sentence


def _as_list(value) -> list:
    if value is None:
        return []
    return list(value) if isinstance(value, (list, tuple)) else [value]


def _p_clause(p) -> str:
    text = format_p(p)
    if not text:
        return "not available"
    return text if text.startswith("<") else f"= {text}"


def _connection_sentence(tests: pd.DataFrame, groups: tuple, alpha: float) -> str:
    by, a, b = groups
    permutations = tests.attrs.get("permutations")
    if not permutations:
        return ("The connections were not tested (no permutations were asked for); the table "
                "of connections shows their differences with intervals only.")
    significant = tests[tests["q_value"] < alpha].copy()
    count = f"{len(tests)} connections"
    if significant.empty:
        return (f"No connection's mean strength differs between {by} {a} and {b} with a false "
                f"discovery rate below {format_number(alpha, decimals=2)} (permutation tests with "
                f"{permutations:,} permutations, Benjamini-Hochberg over all {count}).")
    significant = significant.reindex(significant["difference"].abs()
                                      .sort_values(ascending=False).index)
    named = []
    for label, row in significant.head(6).iterrows():
        more = a if row["difference"] > 0 else b
        named.append(f"{label} (more among {more}: {format_number(row['difference'], decimals=3)}, "
                     f"{int(round(100 * tests.attrs.get('conf_level', 0.95)))}% interval "
                     f"{format_number(row['ci_lower'], decimals=3)} to {format_number(row['ci_upper'], decimals=3)},"
                     f" q {_p_clause(row['q_value'])})")
    rest = len(significant) - len(named)
    listed = "; ".join(named) + (f"; and {rest} more" if rest > 0 else "")
    return (f"{len(significant)} of {count} differ between {by} {a} and {b} with q below "
            f"{format_number(alpha, decimals=2)} (permutation tests with {permutations:,} permutations, "
            f"Benjamini-Hochberg): {listed}.")


def _fit_sentence(model) -> str:
    lead = list(model.axes[: min(2, len(model.axes))])
    parts = []
    for axis in lead:
        q = model.fit_quality.loc[axis]
        # Three decimals, as in the table: a fit of 0.997 must not read as a perfect 1.00.
        parts.append(f"{axis} r = {format_number(q['r'], decimals=3)} "
                     f"(interval {format_number(q['r_low'], decimals=3)} to "
                     f"{format_number(q['r_high'], decimals=3)}), Spearman "
                     f"{format_number(q['rho'], decimals=3)} "
                     f"({format_number(q['rho_low'], decimals=3)} to "
                     f"{format_number(q['rho_high'], decimals=3)})")
    shares = ", ".join(f"{axis} {format_number(100 * model.variance[axis], decimals=1)}%" for axis in lead)
    level = int(round(100 * model.settings.get("conf_level", 0.95)))
    resamples = model.settings.get("fit_resamples", 1000)
    return (f"How well the network picture fits the points (the correlation between the "
            f"points' and the networks' centroids' differences over every pair of units, in "
            f"both orders): {'; '.join(parts)}; {level}% intervals from a bootstrap over units "
            f"({resamples:,} resamples; studentized on Fisher's z for r, percentiles for "
            f"Spearman), for units of the same population placed in this model (a refit would "
            f"add its own variation). Share of the variance: {shares}.")


def _new_figure(size=(6.4, 5.6)):
    import logging

    from matplotlib.figure import Figure

    # Matplotlib's notes on fitting limits to an equal aspect are not for the reader.
    logging.getLogger("matplotlib").setLevel(logging.ERROR)
    return Figure(figsize=size, layout="constrained")


def _draw(draw: Callable, *args, size=(6.4, 5.6), **kwargs):
    figure = _new_figure(size)
    draw(*args, ax=figure.add_subplot(), **kwargs)
    return figure


def _readable_excerpts(table: pd.DataFrame, ordered: bool) -> pd.DataFrame:
    """Excerpts as a reader wants them: who said what, at which line of the
    conversation, and the window lines it joined, each with its line and speaker."""
    alone = "" if ordered else "(both codes on this line)"
    shown = pd.DataFrame({
        "conversation": [unit_label(v) for v in table["conversation"]],
        "unit": [unit_label(v) for v in table["unit"]],
        "line": [unit_label(v) for v in table["line_number"]],
    })
    said = table["window_text"] if "text" in table.columns else [None] * len(table)
    window = []
    for numbers, speakers, texts in zip(table["window_line_numbers"], table["window_units"], said):
        heads = [f"line {unit_label(number)} ({unit_label(unit)})"
                 for number, unit in zip(numbers, speakers)]
        if texts is None:
            window.append(", ".join(heads) or alone)
        else:
            window.append(" / ".join(f"{head}: {text}" for head, text in zip(heads, texts)) or alone)
    if "text" in table.columns:
        shown["said"] = table["text"].astype(str)
    shown["with the window lines"] = window
    return shown


def _excerpts_table(table: pd.DataFrame) -> pd.DataFrame:
    """Excerpts for excerpts.csv: every column kept, conversations and speakers written
    as they read (``2121 · B``), the window lines' speakers likewise."""
    out = table.copy()
    out["conversation"] = [unit_label(v) for v in table["conversation"]]
    out["unit"] = [unit_label(v) for v in table["unit"]]
    out["window_units"] = [[unit_label(v) for v in units] for units in table["window_units"]]
    return out


def _named_columns(frame: pd.DataFrame, a, b) -> pd.DataFrame:
    """Columns ending in _a and _b named after the two groups."""
    names = {}
    for column in frame.columns:
        if str(column).endswith("_a"):
            names[column] = f"{str(column)[:-2]} {a}"
        elif str(column).endswith("_b"):
            names[column] = f"{str(column)[:-2]} {b}"
    return frame.rename(columns=names)


def write_report(folder, model, *, compare: Optional[Sequence] = None, paired_by=None,
                 excerpts: int = 3, top: int = TOP_CONNECTIONS, permutations: int = 10_000,
                 alpha: float = 0.05, conf_level: float = 0.95, seed: int = 0, dpi: int = 200,
                 title: Optional[str] = None, source: Optional[str] = None,
                 command: Optional[Sequence[str]] = None, window=None, window_setting=None,
                 notes: Sequence[str] = (), written: Sequence[str] = (),
                 explore: bool = True, progress: Optional[Callable] = None) -> list:
    """Write the tables, pictures and ``report.html`` of a model into an existing folder.

    :func:`report` is the public door: it checks the output folder and calls this.
    Returns the names of the files written (with ``written``, those already there).
    """
    import zu_tav

    from . import stats
    from ._validation import check_int, check_probability
    from .plots import save_figure

    op = "report"
    folder = Path(folder)
    step = progress or _no_progress
    excerpts = check_int(excerpts, "excerpts", op, low=0, high=1000)
    top = check_int(top, "top", op, low=1, high=10_000)
    dpi = check_int(dpi, "dpi", op, low=10, high=1200)
    alpha = check_probability(alpha, "alpha", op)
    conf_level = check_probability(conf_level, "conf_level", op)
    groups = _groups(compare)
    if len(model.axes) < 2:
        raise ValueError(
            f"{op}: the model has {len(model.axes)} axis, and the report's pictures need a plane "
            f"of two ({len(model.points)} units, {model.line_weights.shape[1]} connections); use at "
            "least three codes (two make one connection) or more units")
    acc = model.accumulation
    names = list(written or [])

    def write_csv(name: str, frame: pd.DataFrame, index: bool = True) -> None:
        _write_csv(frame, folder / name, index=index)
        names.append(name)

    def write_picture(name: str, figure) -> bytes:
        png_path = [p for p in save_figure(figure, folder / name, dpi=dpi)
                    if str(p).endswith(".png")][0]
        names.extend([f"{name}.png", f"{name}.svg"])
        return Path(png_path).read_bytes()

    comparison = tests = top_table = None
    excerpt_tables = []
    with step("comparing groups"):
        if groups is not None:
            # One drawing of the permutations serves the axes and the connections.
            comparison, tests = stats.compare_groups(model, *groups, paired_by=paired_by,
                                                     permutations=permutations,
                                                     conf_level=conf_level, seed=seed)
            top_table = stats.largest_differences(tests, top)
            # Untested connections (no permutations) are neither significant nor not.
            top_table["significant"] = (top_table["q_value"] < alpha).astype("boolean").mask(
                top_table["q_value"].isna())
    with step("reading excerpts"):
        if top_table is not None and excerpts > 0:
            by, a, b = groups
            for connection, row in top_table.iterrows():
                value = a if row["difference"] >= 0 else b
                if acc.lines is None:
                    found = ("the lines are not kept when the table is accumulated on a Dask "
                             "cluster; run without --scheduler/--workers to read them")
                else:
                    found = model.excerpts(connection, units={by: value}, n=excerpts, seed=seed)
                excerpt_tables.append((connection, row, value, found))

    with step("writing tables"):
        # A metadata column named like an axis keeps its name; the axis gets a suffix.
        axes_table = model.points.rename(columns={c: f"{c}_axis" for c in model.points.columns
                                                  if c in model.metadata.columns})
        points = pd.concat([model.metadata, axes_table], axis=1)
        write_csv("points.csv", points)
        write_csv("nodes.csv", model.nodes)
        write_csv("line_weights.csv", model.line_weights)
        quality = pd.concat([model.variance, model.fit_quality], axis=1)
        write_csv("fit_quality.csv", quality)
        if comparison is not None:
            write_csv("comparison.csv", comparison)
            write_csv("connections.csv", tests)
            write_csv("top_differences.csv", top_table)
            frames = [_excerpts_table(t).assign(connection=c) for c, _, _, t in excerpt_tables
                      if isinstance(t, pd.DataFrame)]
            if frames:
                write_csv("excerpts.csv", pd.concat(frames, ignore_index=True), index=False)

    with step("drawing pictures"):
        by = groups[0] if groups else None
        order = list(groups[1:]) if groups else None
        points_png = write_picture("points", _draw(zu_tav.plot_space, model, color_by=by,
                                                   order=order))
        network_png = write_picture("network", _draw(zu_tav.plot_network, model))
        difference_png = None
        if groups is not None:
            figure = _new_figure((15, 5.4))
            zu_tav.plot_comparison(model, *groups, tests=tests, alpha=alpha,
                                   axs=figure.subplots(1, 3))
            difference_png = write_picture("difference", figure)

    with step("writing the report"):
        page = Report(title or f"Network analysis of {source or 'a coded table'}")
        page.warnings.extend(str(w) for w in getattr(model, "warnings", []) or [])
        page.warnings.extend(str(n) for n in notes)
        if groups is not None:
            page.findings.append(_group_sentence(comparison, groups, alpha))
            page.findings.append(_connection_sentence(tests, groups, alpha))
        else:
            page.findings.append("No groups were compared (give compare=(column, a, b), or "
                                 "--compare on the command line, to test a difference).")
        page.findings.append(_fit_sentence(model))

        if window is not None:
            suggestion = window["suggestion"]
            if not getattr(suggestion, "reliable", True):
                page.warnings.append(f"No reliable window was found: {suggestion.reason}")
            _window_section(page, window)

        page.heading("The units and the codes in one space")
        caption = ("Each point is a unit, on the first two axes; the codes are placed so that "
                   "each unit sits near the weighted middle of the codes it connects")
        if groups is not None:
            caption += (f"; colours show {by}, and the larger marks are the group means with "
                        "their 95% confidence intervals")
        page.image(points_png, "The units' points on the first two axes", caption + ".",
                   files="points.png, points.svg")
        page.image(network_png, "The mean network of all units",
                   "Nodes are codes; a line's thickness is the mean strength of that connection "
                   "over all units.", files="network.png, network.svg")

        if groups is not None:
            by, a, b = groups
            page.heading(f"Comparing {by} {a} and {b}")
            page.image(difference_png, f"The mean networks of {a} and {b} and their difference",
                       f"Connections stronger on average among units with {by} {a}, and those "
                       f"stronger among {by} {b}, in two colours; thickness is the size of the "
                       f"difference; connections whose difference has q below "
                       f"{format_number(alpha, decimals=2)} are solid, the others faded.",
                       files="difference.png, difference.svg")
            page.heading("The groups on each axis", level=3)
            page.table(_named_columns(comparison.head(min(6, len(comparison))), a, b),
                       caption=_comparison_note(comparison))
            page.heading("The connections that differ most", level=3)
            page.table(_named_columns(top_table, a, b), caption=(
                "difference: mean of " f"{a} minus mean of {b}; ci_lower and ci_upper: its "
                f"{int(round(100 * conf_level))}% interval; "
                + ("p_value: permutation test; q_value: Benjamini-Hochberg over all connections."
                   if tests.attrs.get("permutations") else
                   "p_value, q_value and significant: not tested (no permutations were asked "
                   "for).")))
            page.table(_named_columns(tests, a, b), fold=(
                "Every connection, tested (connections.csv)" if tests.attrs.get("permutations")
                else "Every connection (connections.csv)"))
            if excerpt_tables and acc.lines is not None and acc.lines.text is None:
                page.paragraph("Lines are shown by their row in the table; give a text column "
                               "(text= or --text) to see what was said.", note=True)
            for connection, row, value, found in excerpt_tables:
                page.heading(f"{connection}: stronger among {by} {value}", level=4)
                if isinstance(found, pd.DataFrame) and len(found):
                    page.table(_readable_excerpts(found, model.ordered), text=True, index=False)
                elif isinstance(found, pd.DataFrame):
                    page.paragraph("No line of these units makes this connection.", note=True)
                else:
                    page.paragraph(f"No excerpts: {found}", note=True)

        if explore:
            from markupsafe import Markup

            from .explore import explore_html

            with step("preparing the exploration"):
                section = explore_html(model, by=groups[0] if groups else None,
                                       a=groups[1] if groups else None,
                                       b=groups[2] if groups else None, tests=tests,
                                       n_excerpts=max(excerpts, 1), seed=seed)
            page.heading("Exploring the model")
            page.paragraph("Hover over a unit to see it, click it to draw its own network, click "
                           "a connection to see its test and the lines of talk behind it.",
                           note=True)
            # The page's own heading names the section; the view's heading would repeat it.
            page.markup(Markup(section.replace("<h2>Exploring the model</h2>\n", "", 1)))

        page.heading("The axes")
        fit_columns = ["variance", "r", "r_low", "r_high", "rho", "rho_low", "rho_high"]
        page.table(quality[fit_columns].head(min(6, len(quality))), caption=(
            "variance: the share of the variance of all networks along the axis. r (Pearson) "
            "and rho (Spearman): the correlation between the differences of the points and of "
            "the network centroids along the axis, over every pair of units in both orders, "
            f"with {int(round(100 * model.settings.get('conf_level', 0.95)))}% intervals "
            "(_low, _high) from a bootstrap over units (studentized on Fisher's z for r, "
            "percentiles for rho); fit_quality.csv also has the kernels' pair-order values."))
        page.table(model.nodes.iloc[:, : min(4, model.nodes.shape[1])],
                   caption="Where each code sits on the leading axes.")
        axes = list(axes_table.columns[: min(2, axes_table.shape[1])])
        shown = points[list(model.metadata.columns) + axes]
        page.table(shown, fold=f"The units' points ({len(shown)} units; points.csv has every "
                   "axis)", max_rows=REPORT_ROWS * 5, more="every unit is in points.csv.")
        page.table(model.line_weights, fold="Each unit's line weights (line_weights.csv)",
                   max_rows=REPORT_ROWS * 5, more="every row is in line_weights.csv.")

        page.heading("What was analysed")
        page.settings(_settings(model, acc, groups, paired_by, permutations, alpha, source,
                                window_setting))
        if command:
            page.paragraph("The same analysis from the command line:")
            page.code(shlex.join([str(c) for c in command]))
        page.heading("How to read this report")
        page.items(_reading_notes())
        page.heading("Files in this folder")
        page.items(_describe_files(names + ["report.html"]))
        (folder / "report.html").write_text(page.html(), encoding="utf-8")
        names.append("report.html")
    return names


def _comparison_note(comparison: pd.DataFrame) -> str:
    if comparison.attrs.get("design") == "paired":
        text = ("A paired design: paired_t and paired_t_p are the paired t test, wilcoxon_w and "
                "wilcoxon_p the Wilcoxon signed-rank test of the within-pair differences (pairs "
                "without a difference left out); d_z is the mean difference over the standard "
                "deviation of the differences; n_pairs counts the complete pairs used, units "
                "without a partner are left out.")
    else:
        text = ("t and t_p: Welch's t test of the difference of the means; u and u_p: the "
                "Mann-Whitney test; cohens_d: the difference of the means in pooled standard "
                "deviations.")
    if "permutation_p" in comparison.columns:
        text += (" permutation_p: the groups permuted among the units (signs flipped within "
                 "pairs when paired); permutation_test says what was measured: 'axis' the "
                 "difference of the means on the axis, 'full space' the distance between the "
                 "means over all connections, for an axis built from these groups.")
    return text


def _settings(model, acc, groups, paired_by, permutations, alpha, source, window_setting) -> list:
    from .model import describe_rotation

    n_lines = len(acc.lines.index) if acc.lines is not None else None
    window = window_setting if window_setting is not None else acc.window_back
    pairs = [
        ("data", source or "a table given in Python"),
        ("lines of talk", n_lines if n_lines is not None else "not kept"),
        ("units", f"{acc.n_units}, identified by {', '.join(map(str, acc.units))}"),
        ("conversations", f"{len(acc.conversations)}, identified by "
                          f"{', '.join(map(str, acc.conversation))}"),
        ("codes", ", ".join(map(str, acc.codes))),
        ("window", _window_text(window, _longest_conversation(acc))),
        ("connections", f"{acc.connection_counts.shape[1]} "
                        f"{'directed (earlier lines > focal line)' if acc.ordered else 'undirected'}"),
        ("rotation", describe_rotation(model.settings.get("rotation"))),
        ("comparison", f"{groups[0]}: {groups[1]} vs {groups[2]}" if groups else "none"),
    ]
    if groups:
        pairs.append(("design", f"paired by {', '.join(map(str, _as_list(paired_by)))}"
                      if paired_by is not None else "independent groups"))
        pairs.append(("permutations", f"{permutations:,}" if permutations else "none"))
        pairs.append(("false discovery rate", format_number(alpha, decimals=3)))
    return pairs


def _longest_conversation(acc) -> Optional[int]:
    """The lines of the longest conversation, when the accumulation kept its lines."""
    if acc.lines is None or not len(acc.lines.conversation):
        return None
    return int(np.bincount(acc.lines.conversation).max())


def _reading_notes() -> list:
    return [
        "Each unit's talk is summarised as a network: how often two codes occur together "
        "within the window of recent lines. The strengths are normalised, so units that talk "
        "more are not simply larger.",
        "Every unit becomes a point in a space of axes; units with similar networks lie close "
        "together. The codes are placed as nodes so that each unit's point sits near the "
        "weighted middle of the codes it connects, which is what lets the axes be read through "
        "the codes near their ends.",
        "The fit quality says how faithfully the node picture tells the points apart (a "
        "correlation of 1 is perfect).",
        "With a comparison, each connection's difference between the groups is tested by "
        "permuting the groups, and the q values control the false discovery rate over all "
        "connections; the excerpts show lines of talk behind the connections that differ most.",
    ]


def _window_section(page: Report, window: dict) -> None:
    suggestion, png = window["suggestion"], window.get("png")
    page.heading("How long a window?")
    if png is not None:
        page.image(png, "The window suggestion's curve",
                   "How strongly the codes of a line go with those of the lines before it, by "
                   "how far back; the suggested window reaches to where this has faded.",
                   files="window.png, window.svg")
    page.paragraph(str(suggestion))
    page.settings([
        ("suggested window", f"{suggestion.window_back} lines"),
        ("reliable", "yes" if suggestion.reliable else f"no: {suggestion.reason}"),
        ("peak at lag", suggestion.peak_lag),
        ("last lag with enough support", suggestion.support_lag),
        ("noise level (95th percentile of shuffled peaks)",
         format_number(suggestion.noise_level)),
        ("conversations used", suggestion.n_conversations),
        ("conversations too short to use", suggestion.n_skipped),
    ])
    if window.get("command"):
        page.paragraph("The same suggestion from the command line:")
        page.code(shlex.join([str(c) for c in window["command"]]))


def window_files(folder, suggestion, written: list, dpi: int = 200) -> bytes:
    """Write the window suggestion's curve (CSV) and picture (PNG, SVG); returns the PNG."""
    import zu_tav

    folder = Path(folder)
    suggestion.curve.to_csv(folder / "window.csv")
    figure = _draw(zu_tav.plot_window, suggestion)
    zu_tav.save_figure(figure, folder / "window", dpi=dpi)
    written.extend(["window.csv", "window.png", "window.svg"])
    return (folder / "window.png").read_bytes()


def write_window_report(folder, suggestion, *, source: str, settings: Sequence,
                        command: Optional[Sequence[str]] = None, dpi: int = 200) -> list:
    """Write a window suggestion's folder: its curve, its picture and ``report.html``."""
    folder = Path(folder)
    names: list = []
    png = window_files(folder, suggestion, names, dpi=dpi)
    page = Report(f"Window suggestion for {source}")
    if not getattr(suggestion, "reliable", True):
        page.warnings.append(f"No reliable window was found: {suggestion.reason}")
    page.findings.append(str(suggestion))
    page.heading("What was analysed")
    page.settings(settings)
    _window_section(page, {"suggestion": suggestion, "png": png, "command": command})
    page.heading("Files in this folder")
    page.items(_describe_files(names + ["report.html"]))
    (folder / "report.html").write_text(page.html(), encoding="utf-8")
    return names + ["report.html"]


def report(model, out, *, compare: Optional[Sequence] = None, paired_by=None, excerpts: int = 3,
           top: int = TOP_CONNECTIONS, permutations: int = 10_000, alpha: float = 0.05,
           conf_level: float = 0.95, seed: int = 0, dpi: int = 200, force: bool = False,
           title: Optional[str] = None) -> Path:
    """Write a model's report folder: tables (CSV), pictures (PNG and SVG) and ``report.html``.

    The page opens with warnings a reader must see (empty networks, codes without
    weight), then the findings in words with their numbers: which axis separates the
    groups and by how much, with its tests; which connections differ with a false
    discovery rate below ``alpha``; how well the network picture fits the points.
    Then the pictures, then the tables. The folder is written as the command line
    writes it: into a temporary folder beside ``out``, moved into place only when
    complete; an existing ``out`` is replaced only with ``force=True`` and only when
    it holds nothing but an earlier report's files.

    Parameters
    ----------
    model : Model
        From :func:`zu_tav.fit`.
    out : str or path
        The folder to write; it must not exist unless ``force``.
    compare : (column, a, b), optional
        Two groups of units to compare: the units whose ``column`` is ``a`` against
        those whose ``column`` is ``b`` (a metadata column or a unit column).
    paired_by : column name or list of them, optional
        A paired design: the column(s) matching each unit of ``a`` with one of ``b``.
    excerpts : int, default 3
        Lines of talk shown per connection that differs most (0 for none).
    top : int, default 3
        How many of the most different connections get excerpts.
    permutations : int, default 10000
        Permutations for the tests of the connections and of the separation (0: none).
    alpha : float, default 0.05
        The false discovery rate below which a connection counts as different.
    conf_level : float, default 0.95
        The level of the differences' intervals.
    seed : int, default 0
        Seeds the permutations and the choice of excerpts.
    dpi : int, default 200
        Resolution of the PNG pictures.
    force : bool, default False
        Replace an existing earlier report folder.
    title : str, optional
        The page's title.

    Returns
    -------
    pathlib.Path
        The path of ``report.html``.

    Raises
    ------
    ValueError
        A bad argument (named), a group that does not occur, or an output folder that
        exists (without ``force``) or holds files that no report wrote.

    Examples
    --------
    >>> import tempfile, os
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES, text="text")
    >>> model = zu_tav.fit(acc)
    >>> folder = os.path.join(tempfile.mkdtemp(), "report")
    >>> page = zu_tav.report(model, folder, compare=("condition", "treatment", "control"),
    ...                      permutations=200, dpi=60)
    >>> page.name
    'report.html'
    """
    from ._output import OutputFolder

    with OutputFolder(out, force=force) as folder:
        write_report(folder, model, compare=compare, paired_by=paired_by, excerpts=excerpts,
                     top=top, permutations=permutations, alpha=alpha, conf_level=conf_level,
                     seed=seed, dpi=dpi, title=title)
    return Path(out) / "report.html"
