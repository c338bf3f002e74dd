"""The ``zu-tav`` command line: from a coded table to a folder of tables, pictures and a report.

Subcommands:

``zu-tav analyze DATA ...``
    Accumulate, fit and (with ``--compare``) contrast two groups or more; write CSV tables,
    PNG pictures and one self-contained ``report.html`` into ``--out``.
``zu-tav window DATA ...``
    Suggest a window length from the conversations' lagged co-occurrence.
``zu-tav demo``
    The whole analysis on the built-in synthetic corpus.

Every failure is one line on standard error, ``zu-tav: error: ...``, and exit
status 2 (130 after Ctrl-C, 143 after SIGTERM); warnings are ``zu-tav: warning:
...`` lines. Output is written into a temporary folder beside the output folder and
moved into place only when complete (see :mod:`zu_tav.io.output`), so a failed or
interrupted run leaves nothing behind. This module imports only the standard
library when loaded: pandas, SciPy and matplotlib are loaded by the commands that
need them, so ``--help`` answers at once.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

from zu_tav.io import read as data_input
from zu_tav.io.read import CommandError, one_line, read_table  # read_table: for callers of this module
from zu_tav._settings import SettingError, first_repeated
from zu_tav.analysis import Analysis
from zu_tav._model_results import RERENDER_SETTINGS
from zu_tav.cli_options import add_options, option_words, settings_from_options
from zu_tav.cli_options import column as _column, columns as _columns, count as _count
from zu_tav.cli_options import positive as _positive, seconds as _seconds
from zu_tav.cli_options import share_or_one as _share_or_one
from zu_tav.cli_progress import Steps as _Steps
from zu_tav.cli_signals import (PROG, SIGINT_SEEN, Terminated, interrupt, previous_handler_is_ours,
                                show_warning, stopped_by_watchdog, terminate, unraisable, warn)

__all__ = ["build_parser", "main"]

#: Seconds to wait for a scheduler to answer (--connect-timeout).
CONNECT_TIMEOUT = 10.0
#: Seconds a cluster may have no workers before the run fails (--worker-timeout).
WORKER_TIMEOUT = 60.0


# ------------------------------------------------------------------ options


class _Parser(argparse.ArgumentParser):
    """argparse with a short refusal: one usage line and one error line."""

    def error(self, message):
        # The usage names what the command takes first: COMMAND, DATA or FOLDER (none for demo).
        first = "COMMAND" if self.prog == PROG else next(
            (a.metavar for a in self._actions if not a.option_strings and a.metavar), "")
        self.exit(2, f"usage: {self.prog} {first + ' ' if first else ''}"
                     f"[options]  ('{self.prog} --help' lists them)\n"
                     f"{PROG}: error: {one_line(message)}\n")


def _add_output(parser, default: str) -> None:
    parser.add_argument("--out", metavar="DIR", default=default,
                        help=f"the folder to write (default: {default}); it must not exist yet")
    parser.add_argument("--force", action="store_true",
                        help="replace the output folder of an earlier run, once the new one is "
                             "complete; only a folder that holds nothing but what zu-tav wrote "
                             "(listed in its .zu-tav-manifest.json) is replaced")


def _add_cluster(parser) -> None:
    group = parser.add_argument_group("distributed reading (needs the dask extra)")
    choice = group.add_mutually_exclusive_group()
    choice.add_argument("--scheduler", metavar="ADDRESS",
                        help="read and accumulate on the Dask cluster at this address "
                             "(tcp://host:8786)")
    choice.add_argument("--workers", metavar="N", type=_positive,
                        help="read and accumulate on a local Dask cluster of N worker processes")
    group.add_argument("--connect-timeout", metavar="SECONDS", type=_seconds,
                       default=CONNECT_TIMEOUT,
                       help="give up when the scheduler has not answered in this time "
                            f"(default: {CONNECT_TIMEOUT:g})")
    group.add_argument("--worker-timeout", metavar="SECONDS", type=_seconds,
                       default=WORKER_TIMEOUT,
                       help="fail when the cluster has had no workers for this long "
                            f"(default: {WORKER_TIMEOUT:g})")


def _add_data(parser, optional: bool = False) -> None:
    parser.add_argument("data", metavar="DATA", nargs="?" if optional else None,
                        help="the coded table: a .csv, .tsv/.tab or .parquet/.pq/.parq file (text "
                             "files also compressed: .gz, .bz2, .xz, .zip, .zst), one row per line "
                             "of talk, the lines of each conversation consecutive and in order (or "
                             "ordered by --line-order); or "
                             "a folder (its own table files, not its subfolders') or a glob pattern "
                             "of such files")


def _add_table(parser) -> None:
    """The window command's table options (the analyze command's come from its settings)."""
    _add_data(parser)
    parser.add_argument("--conversation", metavar="COL[,COL]", type=_columns, action="extend",
                        help="the column(s) whose combination identifies a conversation")
    parser.add_argument("--conversation-column", metavar="NAME", type=_column, action="append",
                        dest="conversation",
                        help="one conversation column, named exactly; repeatable, adds to "
                             "--conversation")
    parser.add_argument("--codes", metavar="COL,COL,...", type=_columns, action="extend",
                        help="the code columns: numbers >= 0, one column per code")
    parser.add_argument("--code", metavar="NAME", type=_column, action="append", dest="codes",
                        help="one code column, named exactly; repeatable, adds to --codes")
    parser.add_argument("--line-order", metavar="COL",
                        help="the column that orders the lines within each conversation "
                             "(default: the order of the rows)")
    add_options(parser, only=("sep",))


_REQUIRED = {"units": "--units or --unit", "conversation": "--conversation or "
             "--conversation-column", "codes": "--codes or --code"}


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Network analysis of coded discourse: from a coded table to unit networks, "
                    "a fitted space, group comparisons and a report.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    analyze = commands.add_parser(
        "analyze", help="fit a network model and write tables, pictures and report.html",
        description="Accumulate the coded table into one network per unit, fit the model and "
                    "write its tables (CSV), pictures (PNG) and report.html into --out.",
        epilog="Required: --units (or --unit), --conversation (or --conversation-column) and "
               "--codes (or --code).",
    )
    _add_data(analyze, optional=True)
    analyze.add_argument("--study", metavar="FILE",
                         help="read every setting from this study file (TOML; each report folder "
                              "holds its own study.toml); options given here override it, and "
                              "DATA defaults to its data")
    add_options(analyze)
    _add_output(analyze, "zu-tav-report")
    _add_cluster(analyze)
    analyze.set_defaults(run=_run_analyze, parser=analyze)

    window = commands.add_parser(
        "window", help="suggest a window length and draw its curve",
        description="Suggest a window length from how far back the lines of a conversation "
                    "still co-occur with each other; writes the curve (CSV), its picture (PNG) "
                    "and report.html into --out.",
        epilog="Required: --conversation (or --conversation-column) and --codes (or --code).",
    )
    _add_table(window)
    window.add_argument("--max-window", metavar="N", type=_positive, default=20,
                        help="the longest lag to look at (default: 20)")
    window.add_argument("--min-overlap", metavar="N", type=_positive, default=10,
                        help="line pairs a conversation needs at a lag to count there (default: 10)")
    window.add_argument("--min-conversation-share", metavar="S", type=_share_or_one, default=0.5,
                        help="a lag counts only while this share of the conversations reaches it "
                             "(default: 0.5)")
    window.add_argument("--min-pair-share", metavar="S", type=_share_or_one, default=0.5,
                        help="... and this share of their line pairs (default: 0.5)")
    window.add_argument("--shuffles", metavar="N", type=_positive, default=20,
                        help="seeded shuffles of the lines within conversations that give the "
                             "noise level (default: 20)")
    window.add_argument("--seed", metavar="N", type=_count, default=0,
                        help="seed of the shuffles (default: 0)")
    _add_output(window, "zu-tav-window")
    _add_cluster(window)
    window.set_defaults(run=_run_window, parser=window)

    demo = commands.add_parser(
        "demo", help="the whole analysis on the built-in synthetic corpus",
        description="Run the whole analysis (window suggestion, model, group comparison, "
                    "excerpts) on the built-in synthetic corpus and write its report, so that "
                    "a complete report can be seen without data of one's own.",
    )
    _add_output(demo, "zu-tav-demo")
    demo.set_defaults(run=_run_demo, parser=demo)

    again = commands.add_parser(
        "report", help="write a report folder again from its saved model, without the data",
        description="Write the report of a folder that zu-tav analyze wrote again, from the "
                    "model saved in its model/ folder and the settings of its study.toml, "
                    "without reading the data: with another --dpi, --alpha, --conf-level, "
                    "--excerpts, --top or --title. The window's sensitivity and the excerpts "
                    "need the lines of talk, which a saved model does not keep.",
    )
    again.add_argument("folder", metavar="FOLDER",
                       help="a folder written by zu-tav analyze (it holds study.toml and model/)")
    add_options(again, only=RERENDER_SETTINGS)
    _add_output(again, "zu-tav-report")
    again.set_defaults(run=_run_report, parser=again)
    return parser


def build_parser() -> argparse.ArgumentParser:
    """The ``zu-tav`` command line's parser: every subcommand with its options.

    The same parser :func:`main` reads its arguments with; the documentation's
    command-line reference is generated from it.

    Returns
    -------
    argparse.ArgumentParser
        A new parser; its subcommands are ``analyze``, ``window`` and ``demo``.

    Examples
    --------
    >>> from zu_tav.cli import build_parser
    >>> parser = build_parser()
    >>> parser.prog
    'zu-tav'
    >>> args = parser.parse_args(["demo", "--out", "here"])
    >>> args.command, args.out
    ('demo', 'here')
    """
    return _parser()


def _parse(argv) -> argparse.Namespace:
    args = _parser().parse_args(argv)
    for name, options in _REQUIRED.items():
        if name in vars(args) and not getattr(args, name):
            args.parser.error(f"{options} is required")
    for name in ("units", "conversation", "codes"):
        names = getattr(args, name, None) or []
        twice = first_repeated(names)
        if twice is not None:
            args.parser.error(f"the column {twice!r} is named twice in {_REQUIRED[name]}")
    return args


# ------------------------------------------------------------------ messages


# ------------------------------------------------------------------ output folder


def _output(args, inputs=()):
    """The run's output folder, after putting back one that a killed run had moved aside."""
    from zu_tav.io.output import OutputFolder, OutputFolderError, recover

    if os.path.basename(os.path.abspath(args.out)):
        recovered = recover(args.out)
        if recovered:
            warn(recovered)
    try:
        return OutputFolder(args.out, args.force, keep=inputs, force_hint="--force",
                            other_hint="another --out")
    except OutputFolderError as error:
        raise CommandError(str(error)) from None


def _inputs(data: str) -> list:
    """Every path the run reads: the file, the folder, or each path the glob pattern matches."""
    import glob

    if glob.has_magic(data):
        return glob.glob(data) or []
    return [data]


def _version() -> str:
    from zu_tav import __version__

    return __version__


# ------------------------------------------------------------------ subcommands


def _settings(args):
    """The settings of the options given, over those of the study file (``--study``), refused
    in the options' own words. The options are set back on ``args`` for the checks of the
    table that read them there."""
    from zu_tav._settings import option_name
    from zu_tav.analysis import setting_fields
    from zu_tav.io.study import read_study

    given = {entry.name: getattr(args, entry.name) for entry in setting_fields()
             if entry.metadata["cli"] and hasattr(args, entry.name)}
    study = {}
    args.overridden = []
    if getattr(args, "study", None):
        try:
            study = read_study(args.study)
        except SettingError as error:
            raise CommandError(str(error)) from None
        except OSError as error:
            raise CommandError(f"--study: cannot read {args.study!r}: "
                               f"{error.strerror or error}") from None
        args.overridden = [option_name(entry) for entry in setting_fields()
                           if entry.name in given and entry.name in study]
        if args.data is not None and "data" in study:
            args.overridden.insert(0, "DATA")
    data = args.data if args.data is not None else study.get("data")
    if data is None:
        args.parser.error("DATA is required" + (
            f" (the study file {args.study!r} names no data: it was made from a table given in "
            "Python)" if study else ""))
    for name, options in _REQUIRED.items():
        if not (given.get(name) or study.get(name)):
            args.parser.error(f"{options} is required")
    try:
        settings = settings_from_options(argparse.Namespace(**{**study, **given}), data=data)
    except SettingError as error:
        raise CommandError(error.command) from None
    except (TypeError, ValueError) as error:
        raise CommandError(str(error)) from None
    args.data = data
    for entry in setting_fields():
        if entry.metadata["cli"]:
            value = getattr(settings, entry.name)
            setattr(args, entry.name, list(value) if isinstance(value, tuple) else value)
    return settings


def _run(analysis: Analysis, data, folder, out: str, steps, written=(),
         window_command=None, target=None, origin=None, echo_data=None) -> list:
    """Run the analysis and write its report into ``folder`` (``out`` as the user named it,
    ``target`` the folder it becomes)."""
    from zu_tav.reporting.write import write_report

    try:
        results = analysis.run(data, progress=steps.step)
    except SettingError as error:
        raise CommandError(error.command) from None
    settings = results.settings
    if results.window_suggestion is not None and window_command is None:
        window_command = _window_command_of(settings)
    echoed = settings.replace(data=echo_data) if echo_data is not None else settings
    written = write_report(folder, results, command=echoed.command(out=out), written=written,
                           window_command=window_command, progress=steps.step, target=target,
                           origin=origin)
    from zu_tav.io.provenance import provenance

    return written, provenance(results, target)


def _origin(args) -> Optional[str]:
    """Where the settings came from, for the report: the study file and what overrode it."""
    if not getattr(args, "study", None):
        return None
    text = f"the study file {os.path.basename(args.study)}"
    if args.overridden:
        text += f"; given on the command line instead: {', '.join(args.overridden)}"
    return text


def _run_analyze(args) -> int:
    settings = _settings(args)
    output = _output(args, _inputs(args.data))
    steps = _Steps(total=8 + (settings.window == "suggest"))
    rows = None
    try:
        data_input.look_before_reading(args)
        with data_input.cluster(args):
            with steps.step("reading the table"):
                data, rows = data_input.read(args)
            data_input.check_columns(data, repr(args.data), **data_input.named_columns(args))
            if rows is not None and _is_pandas(data):
                data = data_input.check_values(data, args, rows)
            if settings.compare is not None and _is_pandas(data):
                by = settings.compare[0]
                for value in settings.compare[1:]:
                    data_input.match_value(data[by], value, by, "the table's")
            with output as folder:
                output.extra = _run(Analysis(settings), data, folder, args.out, steps,
                                    target=output.target, origin=_origin(args))[1]
    except CommandError:
        raise
    except ValueError as error:
        raise CommandError(rows.rewrite(str(error)) if rows is not None else str(error)) from None
    finally:
        steps.close()
    print(f"report: {output.target / 'report.html'}")
    return 0


def _is_pandas(data) -> bool:
    import pandas as pd

    return isinstance(data, pd.DataFrame)


def _option(name: str, values: list) -> list:
    """Column options as the command line takes them back: the comma list where it can."""
    return option_words(name, values)


def _suggest(data, conversation, codes, max_window, min_overlap, **options):
    import zu_tav

    suggestion = zu_tav.suggest_window(data, conversation=conversation, codes=codes,
                                       max_window=max_window, min_overlap=min_overlap, **options)
    if not suggestion.reliable:
        warn(f"no reliable window was found: {suggestion.reason}")
    return suggestion


def _window_command(args) -> list:
    command = [PROG, "window", args.data, *_option("conversation", args.conversation),
               *_option("codes", args.codes), "--max-window", str(args.max_window),
               "--min-overlap", str(args.min_overlap),
               "--min-conversation-share", str(args.min_conversation_share),
               "--min-pair-share", str(args.min_pair_share), "--shuffles", str(args.shuffles),
               "--seed", str(args.seed)]
    if args.line_order:
        command += ["--line-order", args.line_order]
    return command + ["--out", args.out]


def _run_window(args) -> int:
    from zu_tav.reporting.write import write_window_report

    output = _output(args, _inputs(args.data))
    source = os.path.basename(args.data.rstrip("/\\")) or args.data
    steps = _Steps(total=3)
    rows = None
    try:
        data_input.look_before_reading(args)
        with data_input.cluster(args):
            with steps.step("reading the table"):
                data, rows = data_input.read(args)
            data_input.check_columns(data, repr(args.data), **data_input.named_columns(args))
            if not _is_pandas(data):
                # The suggestion needs every line at once; the cluster reads the files.
                data = data.compute()
            if rows is not None:
                data = data_input.check_values(data, args, rows)
            with steps.step("suggesting a window"):
                suggestion = _suggest(data, args.conversation, args.codes,
                                      args.max_window, args.min_overlap,
                                      min_conversation_share=args.min_conversation_share,
                                      min_pair_share=args.min_pair_share,
                                      shuffles=args.shuffles, seed=args.seed,
                                      line_order=args.line_order)
            with output as folder, steps.step("writing"):
                settings = [("data", source),
                            ("conversations identified by", ", ".join(args.conversation)),
                            ("codes", ", ".join(args.codes)),
                            ("longest lag looked at", args.max_window),
                            ("line pairs needed per lag", args.min_overlap),
                            ("share of conversations a lag needs", args.min_conversation_share),
                            ("share of line pairs a lag needs", args.min_pair_share),
                            ("shuffles for the noise level", f"{args.shuffles} (seed {args.seed})")]
                if args.line_order:
                    settings.append(("lines ordered by", args.line_order))
                write_window_report(folder, suggestion, source=source, settings=settings,
                                    command=_window_command(args))
    except CommandError:
        raise
    except ValueError as error:
        raise CommandError(rows.rewrite(str(error)) if rows is not None else str(error)) from None
    finally:
        steps.close()
    print(f"suggested window: {suggestion.window_back} lines (peak at lag {suggestion.peak_lag}; "
          f"{suggestion.n_conversations} conversations used, {suggestion.n_skipped} skipped)")
    print(f"report: {output.target / 'report.html'}")
    return 0


def _run_demo(args) -> int:
    from zu_tav import datasets

    output = _output(args)
    codes = tuple(datasets.CODES)
    # The study file names the table the demo writes into its folder; the echoed command, the
    # same table copied beside the reader's own analysis.
    analysis = Analysis(
        data=str(output.target / "data.csv"), title="Network analysis of the synthetic corpus",
        units=("speaker",),
        conversation=("conversation",), codes=codes, window="suggest",
        compare=("condition", "treatment", "control"), cluster_by=("team",), rotation="means",
        text="text")
    steps = _Steps(total=10)
    try:
        with steps.step("making the corpus"):
            data = datasets.synthetic_corpus()
        with output as folder:
            from zu_tav.io.tables import write_csv
            write_csv(data, folder / "data.csv", index=False)
            output.extra = _run(
                analysis, data, folder, "my-report", steps, written=["data.csv"],
                window_command=_window_command_of(analysis.settings.replace(data="data.csv")),
                target=output.target, echo_data="data.csv")[1]
    finally:
        steps.close()
    print(f"report: {output.target / 'report.html'}")
    return 0


def _run_report(args) -> int:
    from zu_tav._model_results import saved_results
    from zu_tav.io.provenance import provenance
    from zu_tav.reporting.write import write_report

    overrides = {name: getattr(args, name) for name in RERENDER_SETTINGS if hasattr(args, name)}
    # The folder read from is never replaced by the one written.
    output = _output(args, [args.folder])
    try:
        results = saved_results(args.folder, **overrides)
    except SettingError as error:
        raise CommandError(error.command or str(error)) from None
    except (OSError, ValueError) as error:
        raise CommandError(str(error).removeprefix("report: ")) from None
    command = [PROG, "report", args.folder,
               *(word for name, value in overrides.items() for word in option_words(name, value)),
               "--out", args.out]
    steps = _Steps(total=3)
    try:
        with output as folder:
            write_report(folder, results, command=command, progress=steps.step,
                         target=output.target,
                         origin=f"the study file and saved model of {args.folder}")
            output.extra = provenance(results, output.target)
    finally:
        steps.close()
    print(f"report: {output.target / 'report.html'}")
    return 0


def _window_command_of(settings) -> list:
    """The ``zu-tav window`` command that suggests the window of these settings."""
    command = [PROG, "window", settings.data or "DATA",
               *_option("conversation", settings.conversation), *_option("codes", settings.codes)]
    if settings.line_order:
        command += ["--line-order", settings.line_order]
    from zu_tav.seeds import step_seed

    # The analysis's suggestion drew from the seed derived for it, so the command takes that one.
    return command + ["--seed", str(step_seed(settings.seed, "window suggestion"))]


# ------------------------------------------------------------------ entry point


def main(argv=None) -> int:
    """Run the ``zu-tav`` command line; returns the exit status.

    0 on success; 2 for every failure, each said in one line on standard error;
    130 after Ctrl-C and 143 after SIGTERM, with nothing written.
    """
    import warnings

    previous_term = previous_int = None
    SIGINT_SEEN.clear()
    if threading.current_thread() is threading.main_thread():
        previous_term = signal.signal(signal.SIGTERM, terminate)
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            previous_int = signal.signal(signal.SIGINT, interrupt)
    previous_show = warnings.showwarning
    warnings.showwarning = show_warning
    previous_unraisable = sys.unraisablehook
    sys.unraisablehook = unraisable
    data_input.WATCHES.clear()
    data_input.CLUSTERS.clear()
    data_input.STEP.clear()
    try:
        code = _main(argv)
    finally:
        warnings.showwarning = previous_show
        sys.unraisablehook = previous_unraisable
        if previous_term is not None:
            signal.signal(signal.SIGTERM, previous_term)
        if previous_int is not None:
            signal.signal(signal.SIGINT, previous_int)
    if argv is None and data_input.CLUSTERS and code != 0:
        # Run as the program, stopped with a cluster: what is left of the cluster is
        # not waited on at exit (its exit handlers may wait on workers that are gone);
        # local workers end with this process.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)
    return code


def _main(argv) -> int:
    from zu_tav import _blas

    distributed = False
    try:
        _blas.settle_loaded()
        args = _parse(argv)
        distributed = data_input.on_cluster(args)
        return args.run(args)
    except KeyboardInterrupt as stop:
        reason = stopped_by_watchdog()
        if reason is not None:
            message: Any = reason
        elif not isinstance(stop, Terminated) and not SIGINT_SEEN \
                and previous_handler_is_ours():
            # Raised by a library, not by Ctrl-C: a failure like any other.
            message = "stopped by an interrupt that no Ctrl-C sent (raised inside a library)"
        else:
            terminated = isinstance(stop, Terminated)
            print(f"{PROG}: {'terminated' if terminated else 'interrupted'}; nothing was written",
                  file=sys.stderr)
            return 143 if terminated else 130
    except SystemExit:
        raise
    except MemoryError:
        step = data_input.STEP[0] if data_input.STEP else "starting"
        message = (f"ran out of memory while {step}; try --workers N or --scheduler ADDRESS, "
                   "which read and accumulate the table in parts, or fewer code columns")
    except KeyError as error:
        message = error.args[0] if error.args else error
    except (ValueError, OSError, TypeError) as error:
        message = error
    except ImportError as error:
        message = error
        if distributed:
            message = f"{error} (--scheduler and --workers need Dask)"
    except Exception as error:  # a failure inside a library or on the cluster: still one line
        message = f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
    print(f"{PROG}: error: {one_line(message)}", file=sys.stderr)
    return 2
