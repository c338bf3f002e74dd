"""The report's sections, in the order of the page, and the files each one writes.

:data:`SECTIONS` is the page: each entry is a function that takes the run (the
results, the folder and the options of :func:`zu_tav.reporting.write.write_report`)
and returns a :class:`Part`, what it adds to the page (warnings, findings, a titled
section of paragraphs, tables and pictures) and the files it writes (:class:`File`,
written later by their phase: the tables first, then the pictures, then the texts).
Each function is registered with the files it may write and what they hold; the page's
list of files and the names an output folder may hold (:func:`output_names`) are made
from those. Adding a section is adding one function here.

Every number comes from the results; the sections only choose, arrange and name.
"""

from __future__ import annotations

import contextlib
import os
import shlex
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional, Sequence

import pandas as pd

from zu_tav import _defaults
from zu_tav.io.tables import write_csv
from zu_tav.pictures.palette import ALL_UNITS_COLOR
from zu_tav.reporting import sentences as say
from zu_tav.reporting.comparison_figure import comparison_panels
from zu_tav.reporting.groups import GROUPS_FILES, fill_groups_part, groups_sentences
from zu_tav.reporting.canvas import drawn, new_figure
from zu_tav.reporting.model_parts import fit_quality_axes, points_table, save_model
from zu_tav.reporting.numbers import format_number
from zu_tav.reporting.page import Parts, Picture
from zu_tav.reporting.readable import excerpts_table, named_columns, readable_excerpts
from zu_tav.stats.figures import MAX_DRAWN_UNITS, sample_note

__all__ = ["SECTIONS", "FILE_NOTES", "File", "Part", "Run", "describe_files", "output_names",
           "window_part", "window_outputs", "REPORT_ROWS", "TOP_CONNECTIONS"]

#: Rows of a long table shown unfolded; the CSV files hold every row.
REPORT_ROWS = 40
#: Connections whose excerpts the report shows by default.
TOP_CONNECTIONS = _defaults.TOP

#: The order in which the files of the sections are written.
PHASES = ("tables", "pictures", "texts")


@dataclass
class File:
    """A file (or, for a picture, its PNG and SVG) a section writes; ``write(folder)``
    writes it and returns the names written."""

    phase: str
    write: Callable[[Path], list]


class Part(Parts):
    """What a section adds to the page, and the files it writes.

    ``title`` opens a section of the page (None: the parts join the current one);
    ``later``, when given, is called with the part once every file is written (under
    the progress step ``step`` when one is named) to add what needs them.
    """

    def __init__(self, title: Optional[str] = None):
        super().__init__()
        self.title = title
        self.warnings: list = []
        self.findings: list = []
        self.files: list = []
        self.later: Optional[Callable[["Part"], None]] = None
        self.step: Optional[str] = None


@dataclass
class Run:
    """What the sections read: the results, the folder written and the report's options."""

    folder: Path
    results: Any
    command: Optional[Sequence[str]] = None
    window_command: Optional[Sequence[str]] = None
    explore: bool = True
    target: Any = None
    origin: Optional[str] = None
    notes: list = field(default_factory=list)
    names: list = field(default_factory=list)

    @property
    def source(self) -> Optional[str]:
        data = self.results.settings.data
        return os.path.basename(data.rstrip("/\\")) or data if data is not None else None

    def table(self, part: Part, name: str, frame: pd.DataFrame, index: bool = True) -> None:
        """``frame`` written as the CSV file ``name`` with the tables."""
        def write(folder: Path) -> list:
            write_csv(frame, folder / name, index=index)
            return [name]

        part.files.append(File("tables", write))

    def picture(self, part: Part, name: str, draw: Callable) -> Picture:
        """The figure ``draw()`` makes, written as ``name``.png and .svg with the pictures;
        returns the PNG for the page."""
        dpi = self.results.settings.dpi

        def write(folder: Path) -> list:
            from zu_tav.pictures.files import save_figure

            save_figure(draw(), folder / name, dpi=dpi)
            return [f"{name}.png", f"{name}.svg"]

        part.files.append(File("pictures", write))
        return Picture(self.folder / f"{name}.png")

    def pictures(self, part: Part, names: Sequence[str], draw: Callable) -> list:
        """The figures ``draw()`` makes together (one per name), each written as its
        name's .png and .svg with the pictures; returns the PNGs for the page."""
        dpi = self.results.settings.dpi

        def write(folder: Path) -> list:
            from zu_tav.pictures.files import save_figure

            for name, figure in zip(names, draw(), strict=True):
                save_figure(figure, folder / name, dpi=dpi)
            return [f"{name}.{suffix}" for name in names for suffix in ("png", "svg")]

        part.files.append(File("pictures", write))
        return [Picture(self.folder / f"{name}.png") for name in names]


#: The sections of the page, in order.
SECTIONS: list = []
#: What each file a section may write holds, in the order of the sections.
FILE_NOTES: dict = {}
#: A file the command line writes beside a report: the demo's data.
OTHER_FILES = {"data.csv": "the synthetic coded table this demo analysed"}


def section(files: Optional[dict] = None):
    """Register a section function at the end of the page, with the files it may write."""
    def register(function):
        FILE_NOTES.update(files or {})
        SECTIONS.append(function)
        return function
    return register


def output_names() -> frozenset:
    """Every name a run of this package may write at the top of its folder (a picture as
    PNG and SVG)."""
    names = {n for n in {**FILE_NOTES, **OTHER_FILES} if not n.endswith("/")}
    return frozenset(names | {n[:-4] + ".svg" for n in names if n.endswith(".png")})


def describe_files(names) -> list:
    """The page's list of files: each name with what it holds."""
    notes = {**FILE_NOTES, **OTHER_FILES}
    described = []
    if any(name.startswith("model/") for name in names):
        described.append(f"model/: {notes['model/']}")
    for name in names:
        if name.startswith("model/"):
            continue
        stem, _, suffix = name.rpartition(".")
        if suffix == "svg" and f"{stem}.png" in notes:
            described.append(f"{name}: {notes[stem + '.png']} (SVG, for print)")
        else:
            described.append(f"{name}: {notes[name]}" if name in notes else name)
    return described


# ------------------------------------------------------------------ the sections


@section({"findings.csv": "every claim the page states, one row each: what, the test, p, q, "
                          "and whether the page calls it a difference"})
def findings(run: Run) -> Part:
    """The warnings a reader must see first, and the findings in words."""
    results, part = run.results, Part()
    part.warnings.extend(str(w) for w in results.warnings)
    alpha = results.settings.alpha
    if results.groups_comparison is not None:
        part.findings.extend(groups_sentences(results, alpha))
    elif results.groups is not None:
        part.findings.append(say.group_sentence(results, alpha))
        part.findings.append(say.connection_sentence(results, alpha))
    else:
        part.findings.append("No groups were compared (give compare=(column, a, b), or "
                             "--compare on the command line, to test a difference).")
    if results.movement is not None and len(results.movement):
        part.findings.append(say.movement_sentence(results))
    if results.regression is not None:
        part.findings.append(say.regression_sentence(results))
    if results.sensitivity is not None:
        part.findings.append(say.sensitivity_sentence(results))
    part.findings.append(say.fit_sentence(results.model))
    if results.findings is not None and len(results.findings):
        run.table(part, "findings.csv", results.findings, index=False)
    return part


def window_outputs(run: Run, part: Part, suggestion) -> Picture:
    """The window suggestion's curve (CSV) and picture (PNG, SVG), for ``part`` to write."""
    import zu_tav

    run.table(part, "window.csv", suggestion.curve)
    return run.picture(part, "window", lambda: drawn(zu_tav.plot_window, suggestion))


def _window_line(window: int) -> str:
    """What the window curve's dashed line marks, in words."""
    reach = ("each line only with itself (lag 0)" if window == 1 else
             f"each line with itself and the {window - 1} before it (lags 0 to {window - 1})")
    return (f"The dashed line stands at lag {window}: a window of {window} "
            f"line{'s' if window != 1 else ''} joins {reach}, so lag {window} is the first it "
            "leaves out.")


def window_part(part: Part, suggestion, png, command) -> None:
    """The window suggestion's section: its picture, its words and its numbers."""
    if png is not None:
        part.image(png, "The window suggestion's curve: how strongly a line's codes go with "
                   "those of the lines before it, by lag, with a dashed line at lag "
                   f"{suggestion.window_back}",
                   "How strongly the codes of a line go with those of the lines before it, by "
                   "how far back (the lag); the suggested window reaches to where this has "
                   f"faded. {_window_line(suggestion.window_back)}",
                   files="window.png, window.svg")
    part.paragraph(str(suggestion))
    part.settings([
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
    if command:
        part.paragraph("The same suggestion from the command line:")
        part.code(shlex.join([str(c) for c in command]))


@section({"window.csv": "the window suggestion's curve, per lag",
          "window.png": "the window suggestion's curve"})
def window(run: Run) -> Optional[Part]:
    """How long a window: the suggestion's curve, when the window was suggested."""
    suggestion = run.results.window_suggestion
    if suggestion is None:
        return None
    part = Part("How long a window?")
    window_part(part, suggestion, window_outputs(run, part, suggestion), run.window_command)
    return part


@section({"network.png": "the mean network of all units",
          "points.png": "the units and the codes in the first two axes"})
def space(run: Run) -> Part:
    """The units and the codes in one space: the points and the mean network."""
    import zu_tav

    model, groups = run.results.model, run.results.groups
    by = groups[0] if groups else None
    order = list(groups[1:]) if groups else None
    part = Part("The units and the codes in one space")
    points = run.picture(part, "points",
                         lambda: drawn(zu_tav.plot_space, model, color_by=by, order=order))
    network = run.picture(part, "network",
                          lambda: drawn(zu_tav.plot_network, model, color=ALL_UNITS_COLOR))
    caption = ("Each point is a unit, on the first two axes; the codes are placed so that "
               "each unit sits near the weighted middle of the codes it connects. The points "
               "(and means) are drawn at their coordinates times the factor in the picture's "
               "corner, one factor for both axes, so that they fall inside the codes' layout; "
               "points.csv holds the coordinates as fitted")
    if groups is not None:
        caption += (f"; colours show {by}, and the larger marks are the group means with "
                    "their 95% confidence intervals")
    n_units = len(model.points)
    if n_units > MAX_DRAWN_UNITS:
        caption += (f"; {sample_note(MAX_DRAWN_UNITS, n_units, 0)}"
                    f"{', stratified by group' if groups is not None else ''}, the means over "
                    f"all {n_units:,} units")
    first_two = " and ".join(map(str, model.points.columns[:2]))
    part.image(points, f"The units' points on the first two axes, {first_two}"
               + (f", coloured by {by}" if groups is not None else ""), caption + ".",
               files="points.png, points.svg")
    part.image(network, f"The mean network of all units over the codes {say.listed(model.codes)}",
               "Nodes are codes; a line's thickness is the mean strength of that connection "
               "over all units.", files="network.png, network.svg")
    return part


def _excerpt_tables(results) -> list:
    return [(e.connection, e.row, e.group, e.lines if e.lines is not None else e.reason)
            for e in results.excerpts]


def _comparison_tables(run: Run, part: Part) -> None:
    results = run.results
    comparison, tests = results.comparison, results.connections
    _, a, b = results.groups
    part.subheading("The groups on each axis", level=3)
    part.table(named_columns(comparison.table.head(min(6, len(comparison.table))), a, b),
               caption=say.comparison_note(comparison),
               key=_named(AXIS_KEY_COLUMNS, a, b))
    part.subheading("The connections that differ most", level=3)
    part.table(named_columns(results.top, a, b), caption=(
        "difference: mean of " f"{a} minus mean of {b}; ci_lower and ci_upper: its "
        f"{int(round(100 * results.settings.conf_level))}% interval; "
        + ("p_value: permutation test; q_value: Benjamini-Hochberg over all connections."
           if tests.permutations else
           "p_value, q_value and significant: not tested (no permutations were asked "
           "for).")), key=_named(CONNECTION_KEY_COLUMNS, a, b))
    part.table(named_columns(tests.table, a, b), fold=(
        "Every connection, tested (connections.csv)" if tests.permutations
        else "Every connection (connections.csv)"), key=_named(CONNECTION_KEY_COLUMNS, a, b))


#: The columns of the axes' table a reader needs; the rest follow, folded, and are in the CSV.
AXIS_KEY_COLUMNS = ["mean_a", "mean_b", "difference", "cohens_d", "d_z", "t_p", "paired_t_p",
                    "permutation_p", "axis_note"]

#: The columns of a connections' table a reader needs.
CONNECTION_KEY_COLUMNS = ["difference", "ci_lower", "ci_upper", "p_value", "q_value",
                          "significant"]


def _named(columns: list, a, b) -> list:
    """``columns`` as :func:`named_columns` names them for the groups ``a`` and ``b``."""
    return list(named_columns(pd.DataFrame(columns=columns), a, b).columns)


def _excerpts(run: Run, part: Part) -> None:
    results = run.results
    model, alpha = results.model, results.settings.alpha
    by = results.groups[0]
    excerpt_tables = _excerpt_tables(results)
    acc = model.accumulation
    if excerpt_tables and acc.lines is not None and acc.lines.text is None:
        part.paragraph("Lines are shown by their row in the table; give a text column "
                       "(text= or --text) to see what was said.", note=True)
    for connection, row, value, found in excerpt_tables:
        q = row.get("q_value")
        if pd.notna(q) and q < alpha:
            part.subheading(f"{connection}: stronger among {by} {value} "
                            f"(q {say.p_clause(q)})", level=4)
        else:
            part.subheading(f"{connection}: not significant "
                            f"(q {say.p_clause(q) if pd.notna(q) else 'not tested'}); "
                            f"the mean is larger among {by} {value}", level=4)
        if isinstance(found, pd.DataFrame) and len(found):
            part.table(readable_excerpts(found, model.ordered), text=True, index=False)
        elif isinstance(found, pd.DataFrame):
            part.paragraph("No line of these units makes this connection.", note=True)
        else:
            part.paragraph(f"No excerpts: {found}", note=True)


@section({"comparison.csv": "per axis: the two groups' means and the tests of their difference",
          "connections.csv": "per connection: the two groups' means, their difference, its "
                             "interval and tests",
          "top_differences.csv": "the connections whose mean strength differs most between "
                                 "the groups",
          "excerpts.csv": "lines of talk behind the connections that differ most",
          "network_a.png": "the first group's mean network, on the scale of the comparison",
          "network_b.png": "the second group's mean network, on the same scale",
          "network_difference.png": "the difference of the groups' mean networks, on the "
                                    "same scale",
          "difference.png": "the groups' mean networks and their difference side by side, "
                            "as one picture"})
def comparison(run: Run) -> Optional[Part]:
    """The two groups compared: their networks' difference, the tests and the excerpts."""
    import zu_tav

    results = run.results
    if results.groups is None or results.groups_comparison is not None:
        return None
    by, a, b = results.groups
    model, alpha, tests = results.model, results.settings.alpha, results.connections.table
    part = Part(f"Comparing {by} {a} and {b}")
    if results.comparison is not None:
        run.table(part, "comparison.csv", results.comparison.table)
        run.table(part, "connections.csv", tests)
        run.table(part, "top_differences.csv", results.top)
        frames = [excerpts_table(t).assign(connection=c)
                  for c, _, _, t in _excerpt_tables(results) if isinstance(t, pd.DataFrame)]
        if frames:
            run.table(part, "excerpts.csv", pd.concat(frames, ignore_index=True), index=False)

    def draw():
        figure = new_figure((15, 5.4))
        zu_tav.plot_comparison(model, by, a, b, tests=tests, alpha=alpha,
                               axs=figure.subplots(1, 3))
        return figure

    run.picture(part, "difference", draw)
    comparison_panels(run, part, new_figure)
    _comparison_tables(run, part)
    _excerpts(run, part)
    return part


@section(GROUPS_FILES)
def several_groups(run: Run) -> Optional[Part]:
    """More than two groups: the omnibus test, every pair and each group's network."""
    results = run.results
    if results.groups_comparison is None:
        return None
    by, values = results.groups[0], results.groups[1:]
    part = Part(f"Comparing the {len(values)} groups of {by}")
    fill_groups_part(run, part, new_figure)
    return part


@section({"trajectories.csv": "per group and segment: the mean point and its interval",
          "trajectories.png": "the units' movement over the segments"})
def over_time(run: Run) -> Optional[Part]:
    """The units' movement over the segments, and its tests."""
    import zu_tav

    results = run.results
    if results.trajectories is None:
        return None
    part = Part("Over time")
    run.table(part, "trajectories.csv", results.trajectories)
    png = run.picture(part, "trajectories", lambda: drawn(zu_tav.plot_trajectories, results))
    groups = results.groups
    segments = list(results.accumulation.segments)
    who = f"each {groups[0]}" if groups else "all units"
    part.image(png, f"The mean point of {who} in each of the segments "
               f"{', '.join(map(str, segments))}, joined in their order",
               f"The mean point of {who} in each segment, joined in the order of the segments "
               f"({', '.join(map(str, segments))}), with 95% intervals; each unit's own path is "
               "drawn faintly behind them.", files="trajectories.png, trajectories.svg")
    part.paragraph(say.movement_sentence(results))
    part.table(results.trajectories, caption=(
        "Per group and segment: the mean point on the first two axes with its interval, and n, "
        "the units with lines in that segment."))
    if results.movement is not None and len(results.movement):
        part.table(results.movement.set_index(["test", "axis"]), caption=(
            "change: each unit's point at the last segment less its point at the first, tested "
            "by flipping the signs of the units' changes (paired t); group x time: the groups' "
            "mean changes compared by Welch's t, the units' group labels permuted with each "
            "path whole; with clusters, on the clusters' mean changes. p_holm: Holm's "
            "adjustment over the axes of each test."))
    return part


@section()
def regression(run: Run) -> Optional[Part]:
    """The regression of the units' points on their metadata."""
    results = run.results
    if results.regression is None:
        return None
    part = Part("Regression")
    part.paragraph(say.regression_sentence(results))
    part.table(results.regression.table, caption=(
        f"{results.regression.formula}, by least squares over {results.regression.n} "
        f"{'clusters' if results.settings.cluster_by else 'units'} (R² "
        f"{format_number(results.regression.r2, decimals=3)}): coefficient, its "
        f"{int(round(100 * results.settings.conf_level))}% interval (low, high), standard "
        "error, t, and the permutation p by Freedman-Lane (the other terms' effect "
        "kept)."))
    return part


#: The sensitivity table's columns on the page (every column follows, folded).
SENSITIVITY_KEY_COLUMNS = ["effect_size", "effect_low", "effect_high", "p_value", "kept_of_main"]


@section({"sensitivity.csv": "the comparison again at other windows: the headline and the "
                             "connections (more than two groups: the omnibus test and the "
                             "pairs)",
          "sensitivity.png": "the headline's effect (or the omnibus p) and the connections "
                             "(or pairs) called different, per window"})
def sensitivity(run: Run) -> Optional[Part]:
    """The analysis again at other windows."""
    from zu_tav.pictures.sensitivity import describe_sensitivity, plot_sensitivity

    results = run.results
    if results.sensitivity is None:
        return None
    part = Part("Does it hinge on the window?")
    run.table(part, "sensitivity.csv", results.sensitivity)
    table, alpha = results.sensitivity, results.settings.alpha
    png = run.picture(part, "sensitivity", lambda: plot_sensitivity(
        table, alpha=alpha, axes=new_figure((6.4, 5.2)).subplots(2, 1, sharex=True))[0].figure)
    part.image(png, *describe_sensitivity(table, alpha, results.settings.conf_level),
               files="sensitivity.png, sensitivity.svg")
    part.paragraph(say.sensitivity_sentence(results))
    key = None if "significant_pairs" in table.columns else SENSITIVITY_KEY_COLUMNS
    part.table(table, caption=say.sensitivity_caption(table), key=key)
    return part


@section()
def exploration(run: Run) -> Optional[Part]:
    """The interactive view of the model, without its own heading (the section has one)."""
    if not run.explore:
        return None
    results = run.results
    groups, settings = results.groups, results.settings
    part = Part("Exploring the model")
    part.paragraph("Hover over a unit to see it, click it to draw its own network, click "
                   "a connection to see its test and the lines of talk behind it.", note=True)

    def fragment(part: Part) -> None:
        from markupsafe import Markup

        from zu_tav.reporting.explore import explore_section
        from zu_tav.seeds import step_seed

        tests = results.connections.table if results.connections is not None else None
        two = groups is not None and len(groups) == 3
        # Two groups set against each other with their tests; three or more side by side.
        compared = (dict(by=groups[0], a=groups[1], b=groups[2]) if two else
                    dict(by=groups[0], groups=list(groups[1:]), tests=None) if groups else {})
        part.markup(Markup(explore_section(
            results.model, **{"tests": tests, **compared}, n_excerpts=settings.excerpts,
            seed=step_seed(settings.seed, "exploration sample"), heading=False)))

    part.later, part.step = fragment, "preparing the exploration"
    return part


@section({"points.csv": "each unit's metadata and its position on every axis",
          "nodes.csv": "each code's position on every axis",
          "line_weights.csv": "each unit's normalised connection strengths",
          "fit_quality.csv": "per axis (the axes compared): share of variance, and how well "
                             "the network picture fits the points"})
def axes(run: Run) -> Part:
    """The axes: their fit, the codes' and the units' positions, the line weights."""
    model = run.results.model
    points, shown = points_table(model)
    # The fit's intervals are a bootstrap an axis: tabulated for the axes compared (the
    # first ``axes`` of them, and one named), not for every axis of a wide model.
    quality_axes = fit_quality_axes(model, run.results.settings)
    quality = pd.concat([model.variance.loc[quality_axes],
                         model.fit_quality_of(quality_axes)], axis=1)
    part = Part("The axes")
    run.table(part, "points.csv", points)
    run.table(part, "nodes.csv", model.nodes)
    run.table(part, "line_weights.csv", model.line_weights)
    run.table(part, "fit_quality.csv", quality)
    fit_columns = ["variance", "r", "r_low", "r_high", "rho", "rho_low", "rho_high"]
    part.table(quality[fit_columns].head(min(6, len(quality))), caption=(
        "variance: the share of the variance of all networks along the axis. r (Pearson) "
        "and rho (Spearman): the correlation between the differences of the points and of "
        "the network centroids along the axis, over every pair of units in both orders, "
        f"with {int(round(100 * model.settings.get('conf_level', 0.95)))}% intervals "
        "(_low, _high) from a bootstrap over units (studentized on Fisher's z for r, "
        "bias-corrected and accelerated for rho); fit_quality.csv has them for the first "
        f"{len(quality)} axes, with the kernels' pair-order values."))
    part.table(model.nodes.iloc[:, : min(4, model.nodes.shape[1])],
               caption="Where each code sits on the leading axes.")
    part.table(points[shown], fold=f"The units' points ({len(points)} units; points.csv has "
               "every axis)", max_rows=REPORT_ROWS * 5, more="every unit is in points.csv.")
    part.table(model.line_weights, fold="Each unit's line weights (line_weights.csv)",
               max_rows=REPORT_ROWS * 5, more="every row is in line_weights.csv.")
    return part


@section({"methods.md": "the methods in plain sentences, every number from the results, to "
                        "paste into a paper"})
def methods(run: Run) -> Part:
    """The methods in plain sentences, also written as methods.md."""
    from zu_tav.io.files import write_text
    from zu_tav.reporting.methods import methods as method_paragraphs

    paragraphs = method_paragraphs(run.results)

    def write(folder: Path) -> list:
        write_text(folder / "methods.md", "# Methods\n\n" + "\n\n".join(paragraphs) + "\n")
        return ["methods.md"]

    part = Part("Methods")
    part.files.append(File("texts", write))
    for paragraph in paragraphs:
        part.paragraph(paragraph)
    return part


@section({"study.toml": "every setting of this analysis: zu-tav analyze --study study.toml "
                        "runs it again",
          "model/": "the saved model (Parquet tables and manifest.json), which "
                    "zu_tav.load_model reads back"})
def analysed(run: Run) -> Part:
    """What was analysed: the settings (also written as study.toml) and the saved model."""
    from zu_tav.io.study import STUDY_FILE

    results = run.results

    def study(folder: Path) -> list:
        results.settings.write_study(folder / STUDY_FILE, folder=run.target or folder)
        return [STUDY_FILE]

    def model(folder: Path) -> list:
        names, notes = save_model(folder, results)
        run.notes.extend(notes)
        return names

    part = Part("What was analysed")
    part.files += [File("tables", study), File("tables", model)]
    part.settings(say.settings_pairs(results, run.source, run.origin))
    if run.command:
        part.paragraph("The same analysis from the command line:")
        part.code(shlex.join([str(c) for c in run.command]))
    return part


@section()
def reading(run: Run) -> Part:
    """How to read the report."""
    part = Part("How to read this report")
    part.paragraph("Effect sizes in words: Cohen's d (d_z for pairs) below 0.2 is negligible, "
                   "from 0.2 small, from 0.5 medium, from 0.8 large; its interval inverts the "
                   "noncentral t distribution. findings.csv holds every claim of 'What was "
                   "found', with its test, p and q.", note=True)
    part.items(say.reading_notes())
    return part


@section({"report.html": "this page"})
def files(run: Run) -> Part:
    """The files in the folder, each with what it holds."""
    part = Part("Files in this folder")
    part.later = lambda part: part.items(describe_files(run.names + ["report.html"]))
    return part


def no_progress(description: str):
    return contextlib.nullcontext()
