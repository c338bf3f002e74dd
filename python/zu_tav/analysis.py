"""One analysis: its settings declared once, run on a table, its results kept as objects.

:class:`Settings` holds every choice of an analysis — the columns, the window, the
rotation, the comparison and its design, the tests' permutations and level, the
excerpts, the seed, the pictures' resolution. Each setting is declared once, as a
field whose metadata gives its check (type and bounds), its command-line option and
its help; the command line builds its parser from these fields, and the echoed
command and the report's settings table are made from the settings, never typed
again.

:class:`Analysis` runs the settings on a table (a pandas or Dask frame, or a path
read with :func:`zu_tav.read_coded`) and returns :class:`Results`: the accumulation,
the model, the window used, the comparison and the connections' tests, the excerpts
and the warnings. Nothing is written and nothing is drawn: :func:`zu_tav.report`
writes a :class:`Results` into a folder, as ``zu-tav analyze`` does.

This module imports only the standard library when loaded, so that the command line
can build its parser from it without loading pandas.

The pieces live beside it, each with one job: the settings' checks in
:mod:`zu_tav._settings`, the study file in :mod:`zu_tav.io.study`, the provenance in
:mod:`zu_tav.io.provenance`, the matching of the settings' names to the table in
:mod:`zu_tav._resolve`, the tests of a fitted model in :mod:`zu_tav._model_results`,
the findings and the headline in :mod:`zu_tav.stats.findings` and the window
sensitivity in :mod:`zu_tav.window_sensitivity`.
"""

from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Tuple

from zu_tav import _defaults, _resolve
# analyse_model, window_setting, provenance, headline, sensitivity_holds, STUDY_FILE and
# SettingError are also taken from here by the report and the command line.
from zu_tav._model_results import analyse_model, no_progress
from zu_tav._results import Excerpts, Results  # noqa: F401  (zu_tav.Results is reached here)
from zu_tav._settings import (Choice, Column, Columns, Flag, Groups, IntRange, Pair, Path,
                              Selection, Separator, SettingError, Share, Text, Window, Windows,
                              check_together, option_words_of, setting)
from zu_tav.io import study as study_file
from zu_tav.seeds import step_seed
from zu_tav.window_sensitivity import sensitivity, sensitivity_windows

__all__ = ["Analysis", "Results", "Settings", "analyze", "read_study"]

PROG = "zu-tav"


# ------------------------------------------------------------------ settings


@dataclass(frozen=True)
class Settings:
    """Every setting of an analysis, checked when made.

    The fields are the keyword arguments of :func:`zu_tav.analyze` and of
    :class:`Analysis`, named as the options of ``zu-tav analyze`` (``--line-order``
    is ``line_order``). Column settings take a name or a list of names and keep a
    tuple. A wrong type raises ``TypeError``, a value out of bounds ``ValueError``,
    each naming the setting; the settings are frozen (:meth:`replace` makes new
    ones, checked again).

    Attributes
    ----------
    data : str or None
        The path the analysis read (None for a table given in memory).
    sep : str or None
        The field separator of text files (by default told by the file's name).
    units, conversation, codes : tuple of column names
        The columns that identify a unit and a conversation, and the code columns
        (required to run).
    line_order : column name or None
        The column that orders the lines within each conversation.
    min_lines : int, default 0
        Units with fewer lines are left out (counted in the report).
    fit_units : dict or None
        ``{column: values}``: the units the space is fitted on; the others are
        projected into it.
    regress : str or None
        A formula (``"MR1 ~ experience"``) regressed with :func:`zu_tav.regress`.
    window : int, "whole" or "suggest", default 4
        Lines in the moving window (the focal line included), the whole
        conversation so far, or the window :func:`zu_tav.suggest_window` suggests.
    sensitivity : "auto", "none" or tuple of int, default "auto"
        The windows at which the comparison is run again (``"auto"``: the window
        less 1, plus 1 and plus 3, from 2 lines), for :attr:`Results.sensitivity`.
    ordered : bool, default False
        Directed connections.
    time : column name or None
        A column of segments: one network per unit and segment.
    time_bins : int or None
        Each conversation cut into this many parts by line (not with ``time``).
    time_mode : {"segment", "cumulative"}, default "segment"
        Each segment's own connections, or those up to and including it.
    change : (first, last) or None
        The segments between which movement is tested (default the first and
        the last).
    compare : column, (column, a, b), (column, v1, ..., vk) or None
        The groups to compare: two values of a column, more (an omnibus test
        and every pair), or a column alone (every value, sorted).
    correction : {"holm", "bh"} or None, default None (Holm)
        More than two groups: how the pairs' p values are adjusted.
    rotation : {"svd", "means"}, default "svd"
        Axes of largest variance, or the first axis through the groups' means.
    text : column name or None
        What was said, for the excerpts.
    paired_by : tuple of column names or None
        A paired design: the columns that match each unit of ``a`` with one of ``b``.
    cluster_by : tuple of column names or None
        A clustered design: the columns at whose level the groups were assigned.
    axes : int, default 6
        The groups are compared on the first ``axes`` axes (and on ``axis``).
    axis : str or None
        The axis named in advance as the headline.
    permutations : int, default 10000
        Permutations of the tests (0: none).
    alpha : float, default 0.05
        The false discovery rate below which a connection counts as different.
    conf_level : float, default 0.95
        The level of the intervals.
    excerpts : int, default 3
        Lines of talk per connection that differs most (0: none).
    top : int, default 3
        Connections that differ most that get excerpts.
    seed : int, default 0
        The study's seed. Each random step draws from its own stream, seeded by
        ``numpy.random.SeedSequence([seed, key])`` with the step's fixed key
        (:data:`zu_tav.seeds.STEP_KEYS`: window suggestion 1, fit quality bootstrap 2,
        permutations 3, movement 4, regression 5, excerpts 6, exploration sample 7), so
        the same seed gives the same tables and no two steps share draws. The report
        folder's manifest lists each step's seed.
    dpi : int, default 200
        The PNG pictures' resolution, 10 to 1200.
    save_model, no_model : bool, default False
        The report folder holds the saved model in ``model/`` when it is at most
        200 MB, always with ``save_model``, never with ``no_model``.
    title : str or None
        The report page's title.
    """

    data: Optional[str] = setting(
        None, Path(), "the table the analysis read (kept when a path is given)", cli=False)
    sep: Optional[str] = setting(
        None, Separator(), "the field separator of text files: one character (';', '|', ...) or "
        "'tab' (default: by the name: a comma for .csv, a tab for .tsv and .tab)")
    units: Optional[Tuple] = setting(
        None, Columns("--unit"), "the column(s) whose combination identifies a unit (e.g. a "
        "speaker)", echo="always")
    conversation: Optional[Tuple] = setting(
        None, Columns("--conversation-column"), "the column(s) whose combination identifies a "
        "conversation", echo="always")
    codes: Optional[Tuple] = setting(
        None, Columns("--code", metavar="COL,COL,..."), "the code columns: numbers >= 0, one "
        "column per code", echo="always")
    line_order: Optional[str] = setting(
        None, Column(), "the column that orders the lines within each conversation (default: "
        "the order of the rows)")
    time: Optional[str] = setting(
        None, Column(), "a column that orders the lines' segments (an activity, a lesson, a "
        "part): one network per unit and segment, all in one space, and the units' movement "
        "tested")
    time_bins: Optional[int] = setting(
        None, IntRange(1, 10_000, metavar="K"), "cut each conversation into K parts by line "
        "instead of --time")
    time_mode: str = setting(
        "segment", Choice("segment", "cumulative"), "segment: each segment's own connections; "
        "cumulative: the connections up to and including the segment")
    change: Optional[Tuple] = setting(
        None, Pair(), "the two segments between which the movement is tested (default: the "
        "first and the last)", nargs=2)
    min_lines: int = setting(
        0, IntRange(0), "leave out the units with fewer lines than N (0 keeps every unit); the "
        "units left out are counted in the report", option="--min-lines")
    fit_units: Optional[dict] = setting(
        None, Selection(), "fit the space on these units only (e.g. meeting_type=Bmr,Bro); every "
        "other unit is placed into it and marked as projected", option="--fit-units")
    regress: Optional[str] = setting(
        None, Text(), "a regression on the units' metadata, e.g. 'MR1 ~ experience + "
        "C(condition)' or '`Claim & Evidence` ~ experience', with permutation p values that keep "
        "the other terms' effect")
    window: Any = setting(
        4, Window(), "lines in the moving window, the focal line included; 'whole' for the "
        "whole conversation so far; 'suggest' for the window suggested from the table; a window "
        "longer than every conversation is the whole conversation",
        echo="always")
    sensitivity: Any = setting(
        "auto", Windows(), "re-run the comparison at other windows to see whether the findings "
        "hinge on the window: 'auto' (the window used less 1, plus 1 and plus 3, from 2 lines), "
        "a list of windows, or 'none'")
    ordered: bool = setting(
        False, Flag(), "directed connections: earlier lines (ground) > focal line (response)")
    compare: Optional[Tuple] = setting(
        None, Groups(), "compare the units whose COL is A with those whose COL is B (COL must "
        "be constant within each unit); with three or more values V1 V2 V3 ..., or COL alone "
        "(every value), an omnibus test and every pair of groups", nargs="+")
    correction: Optional[str] = setting(
        None, Choice("holm", "bh"), "with more than two groups: the pairs' p values adjusted "
        "by holm (family-wise error) or bh (Benjamini-Hochberg false discovery rate) "
        "(default: holm)")
    rotation: str = setting(
        "svd", Choice("svd", "means"), "svd: axes of largest variance; means: the "
        "first axis runs from group B toward group A (needs --compare)")
    text: Optional[str] = setting(
        None, Column(), "the column holding what was said, for excerpts in the report")
    paired_by: Optional[Tuple] = setting(
        None, Columns(), "a paired design: the column(s) that match each unit of group A with "
        "one of group B (e.g. the conversation); the groups are then compared with paired tests")
    cluster_by: Optional[Tuple] = setting(
        None, Columns(), "the column(s) at whose level the groups were assigned (a team, a "
        "meeting, a class): every test is taken on the clusters' means, and the permutations "
        "move whole clusters")
    axes: int = setting(
        6, IntRange(1, 10_000, metavar="K"), "the groups are compared on the first K axes: the "
        "report's headline is the axis built from the groups, the axis given with --axis, or "
        "the one of these K that separates the groups most, tested for that choice")
    axis: Optional[str] = setting(
        None, Text(), "the axis named in advance as the report's headline (e.g. SVD2)",
        option="--axis")
    permutations: int = setting(
        _defaults.PERMUTATIONS, IntRange(0), "permutations for the tests of the connections and of the groups' "
        "separation (0 for none)")
    alpha: float = setting(
        _defaults.ALPHA, Share(), "the false discovery rate below which a connection counts as different")
    conf_level: float = setting(
        _defaults.CONF_LEVEL, Share(), "the level of the differences' intervals", option="--conf-level")
    excerpts: int = setting(
        _defaults.EXCERPTS, IntRange(0, 1000), "lines of talk shown per connection that differs most (0 for "
        "none)")
    top: int = setting(
        _defaults.TOP, IntRange(1, 10_000), "how many of the most different connections get excerpts")
    seed: int = setting(
        0, IntRange(0), "the study's seed: each random step (the window suggestion, the fit "
        "quality bootstrap, the permutations, the movement's tests, the regression, the "
        "excerpts, the exploration's sample) takes its own seed derived from it (see "
        "zu_tav.seeds); the manifest lists them")
    dpi: int = setting(
        _defaults.DPI, IntRange(_defaults.DPI_LOW, _defaults.DPI_HIGH),
        f"resolution of the PNG pictures, {_defaults.DPI_LOW} to {_defaults.DPI_HIGH}")
    save_model: bool = setting(
        False, Flag(), "save the model into the report folder's model/ even when it is larger "
        f"than {200} MB (below that it is saved anyway; zu_tav.load_model reads it back)")
    no_model: bool = setting(
        False, Flag(), "do not save the model into the report folder")
    title: Optional[str] = setting(
        None, Text(), "the report page's title (default: 'Network analysis of DATA')")

    def __post_init__(self):
        for entry in dataclasses.fields(self):
            value = getattr(self, entry.name)
            if value is None and entry.default is None:
                continue  # an optional setting not given
            object.__setattr__(self, entry.name, entry.metadata["check"].check(value, entry.name))
        check_together(self)
    def replace(self, **changes) -> "Settings":
        """These settings with some changed (checked again)."""
        return dataclasses.replace(self, **changes)

    def changed(self) -> dict:
        """The settings that differ from their defaults."""
        return {entry.name: getattr(self, entry.name) for entry in dataclasses.fields(self)
                if getattr(self, entry.name) != entry.default}

    def study(self, folder=None) -> dict:
        """The settings as a study file holds them: keys named as the command line's options
        (``line-order``), every setting with a value (a setting of None is left out), and
        ``data`` relative to ``folder`` (the folder the study file is in)."""
        return study_file.study_of(self, folder)

    def write_study(self, path, folder=None) -> None:
        """Write :meth:`study` as TOML to ``path`` (``data`` relative to ``folder``, by default
        the folder of ``path``)."""
        study_file.write_study(self, path, folder)

    def command(self, out: Optional[str] = None) -> List[str]:
        """The ``zu-tav analyze`` command that runs these settings."""
        words = [PROG, "analyze", self.data if self.data is not None else "DATA"]
        for entry in dataclasses.fields(self):
            meta = entry.metadata
            value = getattr(self, entry.name)
            if not meta["cli"] or meta["echo"] == "never" or value is None:
                continue
            if meta["echo"] == "changed" and value == entry.default:
                continue
            words += option_words_of(entry, value)
        if out is not None:
            words += ["--out", str(out)]
        return words


def setting_fields() -> list:
    """The settings' fields, in their order (the command line's options, the settings table)."""
    return list(dataclasses.fields(Settings))


# ------------------------------------------------------------------ the analysis



class Analysis:
    """An analysis of a coded table: settings now, :meth:`run` on a table later.

    Parameters
    ----------
    settings : Settings, optional
        Every setting at once; or give them as keywords (the fields of
        :class:`Settings`), which override those of ``settings``.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> analysis = zu_tav.Analysis(units="speaker", conversation="conversation", codes=CODES,
    ...                            compare=("condition", "treatment", "control"),
    ...                            permutations=199)
    >>> results = analysis.run(synthetic_corpus(seed=1))
    >>> results.window, list(results.comparison.table.index[:2])
    (4, ['SVD1', 'SVD2'])
    """

    def __init__(self, settings: Optional[Settings] = None, **changes):
        if settings is not None and not isinstance(settings, Settings):
            raise TypeError(f"Analysis: settings must be Settings, not {type(settings).__name__}")
        try:
            self.settings = (settings or Settings()).replace(**changes) if changes \
                else (settings or Settings())
        except TypeError as error:
            if "unexpected keyword" in str(error):
                known = ", ".join(entry.name for entry in setting_fields())
                raise TypeError(f"Analysis: unknown setting in {sorted(changes)}; the settings "
                                f"are {known}") from None
            raise
        # How refusals name the settings: as Python keywords, or as the command line's options.
        self._command_line = False

    def __repr__(self) -> str:
        shown = ", ".join(f"{k}={v!r}" for k, v in self.settings.changed().items())
        return f"Analysis({shown})"

    # -- naming

    def _refuse(self, python: str, command: str):
        raise SettingError(python, command)

    # -- the steps

    def run(self, data, *, progress: Optional[Callable] = None) -> Results:
        """Accumulate, fit, compare and find the excerpts; write nothing, draw nothing.

        Parameters
        ----------
        data : pandas.DataFrame, dask.dataframe.DataFrame, str or path
            The coded table, or a path (a file, a folder, a glob pattern) read with
            :func:`zu_tav.read_coded`; a path is kept in ``settings.data``.
        progress : callable, optional
            ``progress(description)`` returns a context manager around each step
            (the command line's progress bar).

        Returns
        -------
        Results
        """
        settings = self.settings
        if isinstance(data, (str, os.PathLike)):
            from zu_tav.method.distributed import read_coded

            settings = settings.replace(data=os.fspath(data))
            data = read_coded(data, **({"sep": settings.sep} if settings.sep else {}))
        for name in ("units", "conversation", "codes"):
            if getattr(settings, name) is None:
                raise SettingError(f"Analysis: the setting {name} is required",
                                   f"--{name} is required")
        step = _timed(progress or no_progress, timings := {})
        suggestion = None
        window = settings.window
        if window == "suggest":
            with step("suggesting a window"):
                suggestion = self._suggest(data, settings)
            window = suggestion.window_back
        import zu_tav

        with step("accumulating"):
            acc = zu_tav.accumulate(
                data, units=list(settings.units), conversation=list(settings.conversation),
                codes=list(settings.codes), window_back=window, ordered=settings.ordered,
                text=settings.text, line_order=settings.line_order, time=settings.time,
                min_lines=settings.min_lines,
                time_bins=settings.time_bins, time_mode=settings.time_mode)
        groups = _resolve.compared_groups(acc, settings)
        if window == 1 and not acc.connection_counts.to_numpy().any():
            self._refuse("window=1 pairs a line only with itself, and no line holds two codes, "
                         "so every network is empty: use a window of 2 or more",
                         "--window 1 pairs a line only with itself, and no line holds two "
                         "codes, so every network is empty: try --window 2 or more")
        with step("fitting the model"):
            rotation = "svd" if settings.rotation == "svd" else (
                zu_tav.MeansRotation(*groups) if len(groups) == 3
                else zu_tav.MeansRotation(groups[0], groups=list(groups[1:])))
            fit_units = _resolve.fit_units(acc, settings)
            model = _fit(acc, rotation, fit_units,
                         step_seed(settings.seed, "fit quality bootstrap"))
        results = analyse_model(model, settings, groups, step)
        results.timings = timings
        results.window = window
        results.window_suggestion = suggestion
        if suggestion is not None and not suggestion.reliable:
            import warnings

            warnings.warn(f"no reliable window was found: {suggestion.reason}", stacklevel=2)
            results.warnings.append(f"No reliable window was found: {suggestion.reason}")
        windows = sensitivity_windows(settings, window)
        if windows and (results.comparison is not None
                        or results.groups_comparison is not None):
            with step("checking other windows"):
                results.sensitivity = sensitivity(results, data, windows)
        return results

    def _suggest(self, data, settings: Settings):
        import zu_tav

        if not _is_pandas(data):
            data = data.compute()  # the suggestion needs every line at once
        return zu_tav.suggest_window(data, conversation=list(settings.conversation),
                                     codes=list(settings.codes), line_order=settings.line_order,
                                     seed=step_seed(settings.seed, "window suggestion"))


def _fit(acc, rotation, fit_units, fit_seed):
    """The model; with a Dask client in use, the SVD rotation's large steps on its workers."""
    from zu_tav.method.cluster import current_client

    if current_client() is not None:
        from zu_tav.method.distributed_fit import fit_dask

        return fit_dask(acc, rotation=rotation, fit_units=fit_units, fit_seed=fit_seed)
    import zu_tav

    return zu_tav.fit(acc, rotation=rotation, fit_units=fit_units, fit_seed=fit_seed)


def _timed(step: Callable, timings: dict) -> Callable:
    """``step`` that also records each step's wall time, in seconds, in ``timings``."""
    import contextlib
    import time

    @contextlib.contextmanager
    def timed(description: str):
        start = time.perf_counter()
        with step(description):
            yield
        timings[description] = round(time.perf_counter() - start, 3)

    return timed


def _is_pandas(data) -> bool:
    import pandas as pd

    return isinstance(data, pd.DataFrame)


def analyze(data, **settings) -> Results:
    """Run a whole analysis in one call: :class:`Analysis` ``(**settings).run(data)``.

    The keywords are the settings (:class:`Settings`), named as the options of
    ``zu-tav analyze``: ``units=``, ``conversation=``, ``codes=``, ``window=``,
    ``line_order=``, ``ordered=``, ``compare=(column, a, b)`` (or more values, or a column),
    ``correction=``, ``rotation=``,
    ``paired_by=``, ``text=``, ``permutations=``, ``alpha=``, ``conf_level=``,
    ``excerpts=``, ``top=``, ``seed=``, ``dpi=``, ``title=``. The defaults are the
    command line's, so the same settings give the same tables.

    Parameters
    ----------
    data : pandas.DataFrame, dask.dataframe.DataFrame, str or path
        The coded table, or the path of one (read with :func:`zu_tav.read_coded`).
    **settings
        The settings.

    Returns
    -------
    Results
        Write it with :func:`zu_tav.report` (``zu_tav.report(results, "out")``).

    Raises
    ------
    TypeError, ValueError
        A setting of the wrong type or out of bounds (named), a column the table
        does not have, a group value that does not occur, a pairing that is not one
        to one.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> results = zu_tav.analyze(synthetic_corpus(seed=1), units="speaker",
    ...                          conversation="conversation", codes=CODES, window=3,
    ...                          compare=("condition", "treatment", "control"),
    ...                          rotation="means", permutations=199)
    >>> bool(results.connections.table.loc["Claim & Evidence", "q_value"] < 0.05)
    True
    """
    return Analysis(**settings).run(data)
