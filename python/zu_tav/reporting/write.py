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

import contextlib
from pathlib import Path
from typing import Callable, Optional, Sequence

from zu_tav.io.files import write_text
from zu_tav.io.output import GENERATOR
from zu_tav.io.tables import write_csv
from zu_tav.reporting.page import Report
from zu_tav.reporting.canvas import drawn
from zu_tav.reporting.model_parts import fit_quality_axes
from zu_tav.reporting.sections import (REPORT_ROWS, SECTIONS, TOP_CONNECTIONS, Run,
                                       describe_files, no_progress, window_part)

__all__ = ["report", "write_report", "write_window_report", "window_files", "Report", "GENERATOR",
           "REPORT_ROWS", "TOP_CONNECTIONS"]


def write_report(folder, results, *, command: Optional[Sequence[str]] = None,
                 notes: Sequence[str] = (), written: Sequence[str] = (),
                 window_command: Optional[Sequence[str]] = None, explore: bool = True,
                 progress: Optional[Callable] = None, target=None,
                 origin: Optional[str] = None) -> list:
    """Write the tables, pictures, ``study.toml`` and ``report.html`` of an analysis's results
    into a folder.

    :func:`report` is the public door: it checks the output folder and calls this.
    Every number comes from ``results``; the sections of the page
    (:data:`zu_tav.reporting.sections.SECTIONS`) arrange them and name the files they
    write, which are written here: the tables, then the pictures, then the texts and
    the page. ``target`` is the folder ``folder`` becomes (the study file's data path
    is relative to it); ``origin`` says where the settings came from. Returns the
    names of the files written (with ``written``, those already there).
    """
    model = results.model
    if len(model.axes) < 2:
        raise ValueError(
            f"report: the model has {len(model.axes)} axis, and the report's pictures need a "
            f"plane of two ({len(model.points)} units, {model.line_weights.shape[1]} "
            "connections); use at least three codes (two make one connection) or more units")
    step = progress or no_progress
    run = Run(Path(folder), results, command=command, window_command=window_command,
              explore=explore, target=target, origin=origin, notes=[str(n) for n in notes],
              names=list(written or []))
    # The fit's bootstrap, of every axis the page gives, in one pass (the sentences and the
    # axes' table read it axis by axis).
    model.fit_quality_of(fit_quality_axes(model, results.settings))
    parts = [part for part in (make(run) for make in SECTIONS) if part is not None]
    with step("writing tables"):
        _write_files(run, parts, "tables")
    with step("drawing pictures"):
        _write_files(run, parts, "pictures")
    with step("writing the report"):
        _write_files(run, parts, "texts")
        page = Report(results.settings.title
                      or f"Network analysis of {run.source or 'a coded table'}")
        for part in parts:
            if part.later is not None:
                with step(part.step) if part.step else contextlib.nullcontext():
                    part.later(part)
            page.add(part)
        page.warnings.extend(run.notes)
        write_text(run.folder / "report.html", page.html())
        run.names.append("report.html")
    return run.names


def _write_files(run: Run, parts: list, phase: str) -> None:
    for part in parts:
        for file in part.files:
            if file.phase == phase:
                run.names.extend(file.write(run.folder))


def window_files(folder, suggestion, written: list, dpi: int = 200) -> bytes:
    """Write the window suggestion's curve (CSV) and picture (PNG, SVG); returns the PNG."""
    import zu_tav

    folder = Path(folder)
    write_csv(suggestion.curve, folder / "window.csv")
    zu_tav.save_figure(drawn(zu_tav.plot_window, suggestion), folder / "window", dpi=dpi)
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
    page.heading("How long a window?")
    window_part(page, suggestion, png, command)
    page.heading("Files in this folder")
    page.items(describe_files(names + ["report.html"]))
    write_text(folder / "report.html", page.html())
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
    compare : (column, a, b), (column, v1, ..., vk) or column, optional
        Two groups of units to compare: the units whose ``column`` is ``a`` against
        those whose ``column`` is ``b`` (a metadata column or a unit column); or more
        than two values (or the column alone: every value), compared by an omnibus
        test and every pair (see :class:`zu_tav.analysis.Settings`).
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
    from zu_tav.io.provenance import provenance

    output = OutputFolder(out, force=force)
    with output as folder:
        write_report(folder, results, target=Path(out))
        output.extra = provenance(results, output.target)
    return Path(out) / "report.html"


def analyse(model, **options):
    """The results of a fitted model under the report's options (the analysis's settings)."""
    from zu_tav.analysis import Settings
    from zu_tav._settings import SettingError
    from zu_tav._model_results import analyse_model, window_setting
    from zu_tav.method.rotations import MeansRotation
    from zu_tav.method.model import Model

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
    if settings.compare is not None and len(settings.compare) == 3:
        groups = settings.compare
    elif settings.compare is not None:  # a column alone, or more than two of its values
        from zu_tav import _resolve

        try:
            groups = _resolve.compared_groups(acc, settings)
        except SettingError as error:
            raise ValueError(f"report: {error}") from None
    return analyse_model(model, settings, groups)

