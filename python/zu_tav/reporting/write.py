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
import os
import shlex
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional, Sequence

import numpy as np
import pandas as pd

from zu_tav import _defaults
from zu_tav.io.tables import write_csv as _write_csv
from zu_tav.reporting.numbers import format_number, format_p, table_cells
from zu_tav.pictures.labels import unit_label
from zu_tav.io.limits import cut_text
from zu_tav.io.output import GENERATOR

__all__ = ["report", "write_report", "write_window_report", "window_files", "Report", "GENERATOR"]

#: Rows of a long table shown unfolded; the CSV files hold every row.
REPORT_ROWS = 40
#: Connections whose excerpts the report shows by default.
TOP_CONNECTIONS = _defaults.TOP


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
        # A text kept on the page is cut to TEXT_LIMIT characters: a cell of megabytes
        # would make the page (and the memory it is built in) that large.
        cells = [[cut_text(value) for value in column] for column in table_cells(shown)]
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
        from zu_tav import __version__ as version
        stamp = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
        from zu_tav.reporting.explore import CONTENT_SECURITY_POLICY

        return _template().render(policy=CONTENT_SECURITY_POLICY, title=self.title, version=version, stamp=stamp,
                                  warnings=self.warnings, findings=self.findings,
                                  sections=self._sections)


def _template():
    import jinja2

    environment = jinja2.Environment(
        loader=jinja2.PackageLoader("zu_tav.reporting", "templates"),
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
    "sensitivity.csv": "the comparison again at other windows: the headline and the connections",
    "methods.md": "the methods in plain sentences, every number from the results, to paste "
                  "into a paper",
    "findings.csv": "every claim the page states, one row each: what, the test, p, q, and "
                    "whether the page calls it a difference",
    "network.png": "the mean network of all units",
    "points.png": "the units and the codes in the first two axes",
    "difference.png": "the groups' mean networks and their difference",
    "window.csv": "the window suggestion's curve, per lag",
    "trajectories.csv": "per group and segment: the mean point and its interval",
    "trajectories.png": "the units' movement over the segments",
    "window.png": "the window suggestion's curve",
    "data.csv": "the synthetic coded table this demo analysed",
    "study.toml": "every setting of this analysis: zu-tav analyze --study study.toml runs it "
                  "again",
    "report.html": "this page",
}


def _describe_files(names) -> list:
    described = []
    if any(name.startswith("model/") for name in names):
        described.append("model/: the saved model (Parquet tables and manifest.json), which "
                         "zu_tav.load_model reads back")
    for name in names:
        if name.startswith("model/"):
            continue
        stem, _, suffix = name.rpartition(".")
        if suffix == "svg" and f"{stem}.png" in _FILE_NOTES:
            described.append(f"{name}: {_FILE_NOTES[stem + '.png']} (SVG, for print)")
        else:
            described.append(f"{name}: {_FILE_NOTES[name]}" if name in _FILE_NOTES else name)
    return described


def _no_progress(description: str):
    return contextlib.nullcontext()


def _window_text(window, longest: Optional[int] = None) -> str:
    from zu_tav.method.accumulation import WHOLE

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


def _group_sentence(results, alpha: float) -> str:
    """The headline: the axis fixed in advance, or chosen and tested for the choice."""
    from zu_tav.analysis import headline

    by, a, b = results.groups
    comparison = results.comparison
    layout, table = comparison.design, comparison.table
    head = headline(results)
    axis, row = head["axis"], table.loc[head["axis"]]
    paired, clustered = layout.kind == "paired", layout.kind == "clustered"
    mean_a, mean_b = format_number(row["mean_a"], decimals=2), format_number(row["mean_b"], decimals=2)
    if paired:
        sizes = (f"{layout.n_pairs} pairs matched by "
                 f"{', '.join(map(str, _as_list(layout.paired_by)))}")
    elif clustered:
        sizes = (f"n = {layout.n_a} units in {layout.n_clusters_a} "
                 f"{'/'.join(map(str, _as_list(layout.cluster_by)))} clusters against "
                 f"{layout.n_b} units in {layout.n_clusters_b}; the groups were assigned to "
                 "whole clusters, so every test is on the clusters' means")
    else:
        sizes = f"n = {layout.n_a} and {layout.n_b}, independent groups"
    if head["chosen"] == "built":
        lead = (f"{axis}, the axis through the two groups' means (fixed by the rotation before "
                "any test)")
    elif head["chosen"] == "named":
        lead = f"{axis}, the axis named in advance"
    else:
        lead = (f"{axis}, of the {len(table)} axes compared the one that separates the groups "
                "most")
    effect = "d_z" if paired else "Cohen's d"
    size = format_number(head["effect_size"], decimals=2)
    words = head["magnitude"]
    if head["chosen"] == "built":
        words = "descriptive only: the axis was built to separate these groups"
    found = results.findings.iloc[0]
    interval = ""
    if pd.notna(found["effect_low"]) and head["chosen"] != "built":
        interval = (f" (interval {format_number(found['effect_low'], decimals=2)} to "
                    f"{format_number(found['effect_high'], decimals=2)})")
    sentence = (f"On {lead}, the units with {by} {a} and {by} {b} ({sizes}) lie at {mean_a} "
                f"against {mean_b} ({effect} {size}{interval}, {words}; {axis} carries "
                f"{format_number(100 * head['variance'], decimals=1)}% of the variance).")
    p = head["p_value"]
    if pd.isna(p):
        sentence += (" No valid test was run: give permutations (--permutations N) for the "
                     "permutation test of this choice.")
    else:
        verdict = ("a difference" if p < alpha else
                   f"no difference at alpha {format_number(alpha, decimals=2)}")
        over = ("; every distinct relabelling taken once" if comparison.exact else
                f"; {comparison.permutations:,} permutations" if comparison.permutations
                else "")
        sentence += f" Test: {head['test']}{over}: p {_p_clause(p)}, {verdict}."
        if comparison.min_p is not None and comparison.min_p > alpha:
            sentence += (f" This design cannot reach p below {format_number(comparison.min_p, decimals=3)}"
                         ", so it cannot show a difference at this alpha.")
    alone = layout.unpaired_a + layout.unpaired_b
    if paired and alone:
        sentence += f" {alone} units without a partner in the other group were left out."
    if layout.left_out:
        sentence += f" {layout.left_out} units without a group, pair or cluster value were left out."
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


def _connection_sentence(results, alpha: float) -> str:
    by, a, b = results.groups
    result = results.connections
    tests, permutations = result.table, result.permutations
    if not permutations:
        return ("The connections were not tested (no permutations were asked for); the table "
                "of connections shows their differences with intervals only.")
    found = results.findings[results.findings["kind"] == "connection"].set_index("about")
    significant = tests[found["stated_significant"].reindex(tests.index).fillna(False)
                        .to_numpy(dtype=bool)].copy()
    count = f"{len(tests)} connections"
    how = (f"permutation tests with {permutations:,} permutations"
           if not result.exact else "exact permutation tests")
    if significant.empty:
        return (f"No connection's mean strength differs between {by} {a} and {b} with a false "
                f"discovery rate below {format_number(alpha, decimals=2)} ({how}, "
                f"Benjamini-Hochberg over all {count}).")
    significant = significant.reindex(significant["difference"].abs()
                                      .sort_values(ascending=False).index)
    effect = "d_z" if result.design.kind == "paired" else "d"
    named = []
    for label, row in significant.head(6).iterrows():
        more = a if row["difference"] > 0 else b
        named.append(f"{label} (more among {more}: {format_number(row['difference'], decimals=3)}, "
                     f"{int(round(100 * result.conf_level))}% interval "
                     f"{format_number(row['ci_lower'], decimals=3)} to {format_number(row['ci_upper'], decimals=3)},"
                     f" {effect} {format_number(row['cohens_d'], decimals=2)} "
                     f"{found.loc[label, 'magnitude']}, q {_p_clause(row['q_value'])})")
    rest = len(significant) - len(named)
    listed = "; ".join(named) + (f"; and {rest} more" if rest > 0 else "")
    return (f"{len(significant)} of {count} differ between {by} {a} and {b} with q below "
            f"{format_number(alpha, decimals=2)} ({how}, Benjamini-Hochberg): {listed}.")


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


def write_report(folder, results, *, command: Optional[Sequence[str]] = None,
                 notes: Sequence[str] = (), written: Sequence[str] = (),
                 window_command: Optional[Sequence[str]] = None, explore: bool = True,
                 progress: Optional[Callable] = None, target=None,
                 origin: Optional[str] = None) -> list:
    """Write the tables, pictures, ``study.toml`` and ``report.html`` of an analysis's results
    into a folder.

    :func:`report` is the public door: it checks the output folder and calls this.
    Every number comes from ``results``; this draws and writes them. ``target`` is
    the folder ``folder`` becomes (the study file's data path is relative to it);
    ``origin`` says where the settings came from. Returns the names of the files
    written (with ``written``, those already there).
    """
    from zu_tav.analysis import STUDY_FILE

    import zu_tav

    from zu_tav.pictures.plots import save_figure

    op = "report"
    folder = Path(folder)
    step = progress or _no_progress
    settings, model, groups = results.settings, results.model, results.groups
    alpha, conf_level, dpi = settings.alpha, settings.conf_level, settings.dpi
    comparison, tests, top_table = results.comparison, results.connections, results.top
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

    comparison_result, tests_result = results.comparison, results.connections
    comparison = comparison_result.table if comparison_result is not None else None
    tests = tests_result.table if tests_result is not None else None
    excerpt_tables = [(e.connection, e.row, e.group, e.lines if e.lines is not None else e.reason)
                      for e in results.excerpts]
    window = None
    if results.window_suggestion is not None:
        window = {"suggestion": results.window_suggestion, "command": window_command,
                  "png": window_files(folder, results.window_suggestion, names, dpi=dpi)}

    with step("writing tables"):
        results.settings.write_study(folder / STUDY_FILE, folder=target or folder)
        names.append(STUDY_FILE)
        notes = list(notes) + _save_model(folder, results, names)
        # A metadata column named like an axis keeps its name; the axis gets a suffix.
        axes_table = model.points.rename(columns={c: f"{c}_axis" for c in model.points.columns
                                                  if c in model.metadata.columns})
        points = pd.concat([model.metadata, axes_table], axis=1)
        projected = getattr(model, "projected", None)
        marked = []
        if projected is not None and projected.any():
            # Which points the space was fitted on: a column only when some unit was not.
            marked = ["projected" if "projected" not in points.columns else "projected_unit"]
            points.insert(len(model.metadata.columns), marked[0], projected.to_numpy(dtype=bool))
        write_csv("points.csv", points)
        write_csv("nodes.csv", model.nodes)
        write_csv("line_weights.csv", model.line_weights)
        quality = pd.concat([model.variance, model.fit_quality], axis=1)
        write_csv("fit_quality.csv", quality)
        if results.trajectories is not None:
            write_csv("trajectories.csv", results.trajectories)
        if results.sensitivity is not None:
            write_csv("sensitivity.csv", results.sensitivity)
        if results.findings is not None and len(results.findings):
            write_csv("findings.csv", results.findings, index=False)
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
        trajectories_png = None
        if results.trajectories is not None:
            trajectories_png = write_picture("trajectories",
                                             _draw(zu_tav.plot_trajectories, results))

    with step("writing the report"):
        source = os.path.basename(settings.data.rstrip("/\\")) or settings.data \
            if settings.data is not None else None
        page = Report(settings.title or f"Network analysis of {source or 'a coded table'}")
        page.warnings.extend(str(w) for w in results.warnings)
        page.warnings.extend(str(n) for n in notes)
        if groups is not None:
            page.findings.append(_group_sentence(results, alpha))
            page.findings.append(_connection_sentence(results, alpha))
        else:
            page.findings.append("No groups were compared (give compare=(column, a, b), or "
                                 "--compare on the command line, to test a difference).")
        if results.movement is not None and len(results.movement):
            page.findings.append(_movement_sentence(results))
        if results.regression is not None:
            page.findings.append(_regression_sentence(results))
        if results.sensitivity is not None:
            page.findings.append(_sensitivity_sentence(results))
        page.findings.append(_fit_sentence(model))

        if window is not None:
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
                       caption=_comparison_note(comparison_result))
            page.heading("The connections that differ most", level=3)
            page.table(_named_columns(top_table, a, b), caption=(
                "difference: mean of " f"{a} minus mean of {b}; ci_lower and ci_upper: its "
                f"{int(round(100 * conf_level))}% interval; "
                + ("p_value: permutation test; q_value: Benjamini-Hochberg over all connections."
                   if tests_result.permutations else
                   "p_value, q_value and significant: not tested (no permutations were asked "
                   "for).")))
            page.table(_named_columns(tests, a, b), fold=(
                "Every connection, tested (connections.csv)" if tests_result.permutations
                else "Every connection (connections.csv)"))
            if excerpt_tables and acc.lines is not None and acc.lines.text is None:
                page.paragraph("Lines are shown by their row in the table; give a text column "
                               "(text= or --text) to see what was said.", note=True)
            for connection, row, value, found in excerpt_tables:
                q = row.get("q_value")
                if pd.notna(q) and q < alpha:
                    page.heading(f"{connection}: stronger among {by} {value} "
                                 f"(q {_p_clause(q)})", level=4)
                else:
                    page.heading(f"{connection}: not significant "
                                 f"(q {_p_clause(q) if pd.notna(q) else 'not tested'}); "
                                 f"the mean is larger among {by} {value}", level=4)
                if isinstance(found, pd.DataFrame) and len(found):
                    page.table(_readable_excerpts(found, model.ordered), text=True, index=False)
                elif isinstance(found, pd.DataFrame):
                    page.paragraph("No line of these units makes this connection.", note=True)
                else:
                    page.paragraph(f"No excerpts: {found}", note=True)

        if trajectories_png is not None:
            _over_time_section(page, results, trajectories_png)
        if results.regression is not None:
            page.heading("Regression")
            page.paragraph(_regression_sentence(results))
            page.table(results.regression.table, caption=(
                f"{results.regression.formula}, by least squares over {results.regression.n} "
                f"{'clusters' if results.settings.cluster_by else 'units'} (R² "
                f"{format_number(results.regression.r2, decimals=3)}): coefficient, its "
                f"{int(round(100 * results.settings.conf_level))}% interval (low, high), standard "
                "error, t, and the permutation p by Freedman-Lane (the other terms' effect "
                "kept)."))
        if results.sensitivity is not None:
            page.heading("Does it hinge on the window?")
            page.paragraph(_sensitivity_sentence(results))
            page.table(results.sensitivity, caption=(
                "Per window: the headline axis, its effect (read in the main window's direction) "
                "and p; the connections called different, and how many of the main window's are "
                "among them; points_r, the correlation of the units' points on the headline axes "
                "(up to sign). Each window is a whole analysis with the same settings and seed."))

        if explore:
            from markupsafe import Markup

            from zu_tav.reporting.explore import explore_html

            with step("preparing the exploration"):
                section = explore_html(model, by=groups[0] if groups else None,
                                       a=groups[1] if groups else None,
                                       b=groups[2] if groups else None, tests=tests,
                                       n_excerpts=settings.excerpts, seed=settings.seed)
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
        shown = points[list(model.metadata.columns) + marked + axes]
        page.table(shown, fold=f"The units' points ({len(shown)} units; points.csv has every "
                   "axis)", max_rows=REPORT_ROWS * 5, more="every unit is in points.csv.")
        page.table(model.line_weights, fold="Each unit's line weights (line_weights.csv)",
                   max_rows=REPORT_ROWS * 5, more="every row is in line_weights.csv.")

        from zu_tav.reporting.methods import methods

        paragraphs = methods(results)
        (folder / "methods.md").write_text(
            "# Methods\n\n" + "\n\n".join(paragraphs) + "\n", encoding="utf-8")
        names.append("methods.md")
        page.heading("Methods")
        for paragraph in paragraphs:
            page.paragraph(paragraph)
        page.heading("What was analysed")
        page.settings(_settings(results, source, origin))
        if command:
            page.paragraph("The same analysis from the command line:")
            page.code(shlex.join([str(c) for c in command]))
        page.heading("How to read this report")
        page.paragraph("Effect sizes in words: Cohen's d (d_z for pairs) below 0.2 is negligible, "
                       "from 0.2 small, from 0.5 medium, from 0.8 large; its interval inverts the "
                       "noncentral t distribution. findings.csv holds every claim of 'What was "
                       "found', with its test, p and q.", note=True)
        page.items(_reading_notes())
        page.heading("Files in this folder")
        page.items(_describe_files(names + ["report.html"]))
        (folder / "report.html").write_text(page.html(), encoding="utf-8")
        names.append("report.html")
    return names


#: A model larger than this (its tables in memory) is saved into the report only when asked.
MODEL_SAVE_LIMIT = 200 * 2**20


def _save_model(folder: Path, results, names: list) -> list:
    """Save the model into ``folder / "model"`` as the settings say; the notes for the page."""
    settings, model = results.settings, results.model
    if settings.no_model:
        return []
    size = sum(int(frame.memory_usage(deep=True).sum()) for frame in (
        model.line_weights, model.points, model.centroids, model.accumulation.connection_counts,
        model.accumulation.metadata))
    if size > MODEL_SAVE_LIMIT and not settings.save_model:
        return [f"The model was not saved into the folder: its tables take "
                f"{size / 2**20:,.0f} MB (give --save-model, or save_model=True, to save it)."]
    try:
        model.save(folder / "model")
    except (TypeError, ValueError) as error:
        return [f"The model was not saved into the folder: {error}"]
    names.extend(f"model/{p.name}" for p in sorted((folder / "model").iterdir()))
    return []


def _over_time_section(page: "Report", results, png: bytes) -> None:
    groups = results.groups
    segments = list(results.accumulation.segments)
    page.heading("Over time")
    who = f"each {groups[0]}" if groups else "all units"
    page.image(png, "The units' movement over the segments",
               f"The mean point of {who} in each segment, joined in the order of the segments "
               f"({', '.join(map(str, segments))}), with 95% intervals; each unit's own path is "
               "drawn faintly behind them.", files="trajectories.png, trajectories.svg")
    page.paragraph(_movement_sentence(results))
    page.table(results.trajectories, caption=(
        "Per group and segment: the mean point on the first two axes with its interval, and n, "
        "the units with lines in that segment."))
    if results.movement is not None and len(results.movement):
        page.table(results.movement.set_index(["test", "axis"]), caption=(
            "change: each unit's point at the last segment less its point at the first, tested "
            "by flipping the signs of the units' changes (paired t); group x time: the groups' "
            "mean changes compared by Welch's t, the units' group labels permuted with each "
            "path whole; with clusters, on the clusters' mean changes. p_holm: Holm's "
            "adjustment over the axes of each test."))


def _regression_sentence(results) -> str:
    rows = results.findings[results.findings["kind"] == "regression"]
    formula = results.regression.formula
    said = []
    for _, row in rows.iterrows():
        term = row["about"][len(formula) + 2:]
        what = "goes with" if row["stated_significant"] else "does not clearly go with"
        said.append(f"{term} (coefficient {format_number(row['effect_size'], decimals=3)}, "
                    f"interval {format_number(row['effect_low'], decimals=3)} to "
                    f"{format_number(row['effect_high'], decimals=3)}, permutation p "
                    f"{_p_clause(row['p_value'])}: {what} the outcome)")
    return (f"In {formula} (R² {format_number(results.regression.r2, decimals=3)}): "
            + "; ".join(said) + ".") if said else f"{formula}: no term to test."


def _sensitivity_sentence(results) -> str:
    from zu_tav.analysis import sensitivity_holds

    table = results.sensitivity
    others = [str(w) for w in table.index if not table.loc[w, "main"]]
    holds = sensitivity_holds(results)
    windows = ", ".join(others)
    if holds:
        return (f"The findings hold at windows {windows} beside the window used "
                f"({results.window}): the headline keeps its direction with p below "
                f"{format_number(results.settings.alpha, decimals=2)} at each, and at least half "
                "of the connections that differ still differ.")
    return (f"The findings do not all hold at windows {windows} beside the window used "
            f"({results.window}): at one of them the headline changes direction or its p is not "
            f"below {format_number(results.settings.alpha, decimals=2)}, or fewer than half of "
            "the connections that differ still differ (see 'Does it hinge on the window?').")


def _movement_sentence(results) -> str:
    """The findings of movement in words."""
    first, last = results.change
    found = results.findings
    said = []
    for kind, what in (("change", "The units move"), ("group x time", "The groups move differently")):
        rows = found[found["kind"] == kind]
        if rows.empty:
            continue
        moved = rows[rows["stated_significant"]]
        if moved.empty:
            best = rows.loc[rows["q_value"].idxmin()] if rows["q_value"].notna().any() \
                else rows.iloc[0]
            said.append(f"{what.replace('move', 'do not move', 1) if kind == 'change' else 'The groups do not move differently'} "
                        f"between {first} and {last} on the first two axes at alpha "
                        f"{format_number(results.settings.alpha, decimals=2)} (smallest Holm "
                        f"p {_p_clause(best['q_value'])}).")
        else:
            named = ", ".join(f"{r['about'].split(':')[0]} (t = {format_number(r['statistic'], decimals=2)}, "
                              f"Holm p {_p_clause(r['q_value'])})" for _, r in moved.iterrows())
            said.append(f"{what} between {first} and {last} on {named}.")
    left_out = int(results.movement["left_out"].iloc[0]) if len(results.movement) else 0
    if left_out:
        said.append(f"{left_out} units without lines in both segments were left out.")
    return " ".join(said)


def _comparison_note(result) -> str:
    comparison = result.table
    if result.design.kind == "paired":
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
                 "pairs when paired); permutation_test says what was measured: 'axis' Welch's "
                 "t on the axis (the paired t when paired), 'full space' the distance between the "
                 "means over all connections, for an axis built from these groups.")
    return text


def _settings(results, source, origin=None) -> list:
    from zu_tav.method.model import describe_rotation

    settings, model, groups = results.settings, results.model, results.groups
    acc = model.accumulation
    n_lines = len(acc.lines.index) if acc.lines is not None else None
    window = _window_text(results.window, _longest_conversation(acc))
    if results.window_suggestion is not None:
        window += " (the suggested window)"
    pairs = [
        ("data", source or "a table given in Python"),
        ("lines of talk", n_lines if n_lines is not None else "not kept"),
        ("units", f"{acc.n_units}, identified by {', '.join(map(str, acc.units))}"),
        ("conversations", f"{len(acc.conversations)}, identified by "
                          f"{', '.join(map(str, acc.conversation))}"),
        ("codes", ", ".join(map(str, acc.codes))),
        ("window", window),
        ("connections", f"{acc.connection_counts.shape[1]} "
                        f"{'directed (earlier lines > focal line)' if acc.ordered else 'undirected'}"),
        ("rotation", describe_rotation(model.settings.get("rotation"))),
        ("comparison", f"{groups[0]}: {groups[1]} vs {groups[2]}" if groups else "none"),
    ]
    if origin:
        pairs.insert(0, ("settings from", origin))
    if groups:
        paired_by = settings.paired_by
        clusters = results.comparison.design.cluster_by if results.comparison is not None \
            else None
        pairs.append(("design", f"paired by {', '.join(map(str, paired_by))}"
                      if paired_by is not None else
                      f"clustered: the groups were assigned to whole "
                      f"{', '.join(map(str, _as_list(clusters)))}" if clusters is not None
                      else "independent groups"))
        pairs.append(("permutations", f"{settings.permutations:,}" if settings.permutations
                      else "none"))
        pairs.append(("false discovery rate", format_number(settings.alpha, decimals=3)))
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
        ("noise level (the shuffled peak to stand above for p <= 0.05)",
         format_number(suggestion.noise_level)),
        ("rank of the peak among the shuffled peaks (p)", format_number(suggestion.noise_p)),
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


def report(results, out, *, compare: Optional[Sequence] = None, paired_by=None,
           excerpts: Optional[int] = None, top: Optional[int] = None,
           permutations: Optional[int] = None, alpha: Optional[float] = None,
           conf_level: Optional[float] = None, seed: Optional[int] = None,
           dpi: Optional[int] = None, force: bool = False,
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
    results : Results or Model
        The results of :func:`zu_tav.analyze` (or :meth:`zu_tav.Analysis.run`),
        written as ``zu-tav analyze`` writes them; or a model from
        :func:`zu_tav.fit`, analysed here with the options below (whose defaults
        are the command line's). With results, the options are their settings
        and cannot be given again.
    out : str or path
        The folder to write; it must not exist unless ``force``.
    compare : (column, a, b), optional
        Two groups of units to compare: the units whose ``column`` is ``a`` against
        those whose ``column`` is ``b`` (a metadata column or a unit column).
    paired_by : column name or list of them, optional
        A paired design: the column(s) matching each unit of ``a`` with one of ``b``.
    excerpts : int, default 3 (with a model)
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
    TypeError
        Options given with results (they are the results' settings).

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

    The same folder from results:

    >>> results = zu_tav.analyze(synthetic_corpus(seed=1), units="speaker",
    ...                          conversation="conversation", codes=CODES, text="text",
    ...                          compare=("condition", "treatment", "control"),
    ...                          permutations=200, dpi=60)
    >>> zu_tav.report(results, os.path.join(tempfile.mkdtemp(), "report")).name
    'report.html'
    """
    from zu_tav.io.output import OutputFolder
    from zu_tav.analysis import Results

    options = {"compare": compare, "paired_by": paired_by, "excerpts": excerpts, "top": top,
               "permutations": permutations, "alpha": alpha, "conf_level": conf_level,
               "seed": seed, "dpi": dpi, "title": title}
    given = {k: v for k, v in options.items() if v is not None}
    if isinstance(results, Results):
        if given:
            raise TypeError(f"report: {', '.join(sorted(given))} cannot be given with results: "
                            "they are the results' settings (results.settings); run the "
                            "analysis again with them")
    else:
        results = analyse(results, **given)
    from zu_tav.analysis import provenance

    output = OutputFolder(out, force=force)
    with output as folder:
        write_report(folder, results, target=Path(out))
        output.extra = provenance(results, output.target)
    return Path(out) / "report.html"


def analyse(model, **options):
    """The results of a fitted model under the report's options (the analysis's settings)."""
    from zu_tav.analysis import Settings, SettingError, analyse_model, window_setting
    from zu_tav.method.model import MeansRotation, Model

    if not isinstance(model, Model):
        raise TypeError(f"report: results must be Results (from zu_tav.analyze) or a Model (from "
                        f"zu_tav.fit), not {type(model).__name__}")
    acc = model.accumulation
    try:
        settings = Settings(
            units=tuple(acc.units), conversation=tuple(acc.conversation), codes=tuple(acc.codes),
            window=window_setting(acc), ordered=bool(acc.ordered),
            rotation="means" if isinstance(model.settings.get("rotation"), MeansRotation)
            and options.get("compare") is not None else "svd",
            **options)
    except SettingError as error:
        raise ValueError(f"report: {error}") from None
    except (TypeError, ValueError) as error:
        raise type(error)(f"report: {error}") from None
    groups = None
    if settings.compare is not None:
        groups = settings.compare
    return analyse_model(model, settings, groups)

