"""The ``zu-tav`` command line: from a coded table to a folder of tables, pictures and a report.

Subcommands:

``zu-tav analyze DATA ...``
    Accumulate, fit and (with ``--compare``) contrast two groups; write CSV tables,
    PNG pictures and one self-contained ``report.html`` into ``--out``.
``zu-tav window DATA ...``
    Suggest a window length from the conversations' lagged co-occurrence.
``zu-tav demo``
    The whole analysis on the built-in synthetic corpus.

Bad input (a missing file, an unknown column, a code column that is not numeric, a
group value that does not occur, an output folder that exists) is one line on
standard error, ``zu-tav: error: ...``, and exit status 2. Output is written into
a temporary folder beside the output folder and moved into place only when
complete, so a failed run leaves nothing behind.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional

__all__ = ["main"]

PROG = "zu-tav"


class CommandError(ValueError):
    """Bad input that the command names in one line (exit status 2)."""


# ------------------------------------------------------------------ options


def _columns(text: str) -> list:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"empty column name in {text!r}")
    return names


def _window(text: str):
    if text.strip().lower() == "whole":
        return "whole"
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of lines or 'whole', got {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"the window must be at least 1 line, got {value}")
    return value


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {value}")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 0, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 0, got {value}")
    return value


def _share(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number between 0 and 1, got {text!r}") from None
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"expected a number between 0 and 1 (both excluded), "
                                         f"got {text}")
    return value


def _share_or_one(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a share in (0, 1], got {text!r}") from None
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"expected a share in (0, 1], got {text}")
    return value


def _add_output(parser, default: str) -> None:
    parser.add_argument("--out", metavar="DIR", default=default,
                        help=f"the folder to write (default: {default}); it must not exist yet")
    parser.add_argument("--force", action="store_true",
                        help="replace the output folder of an earlier run (only once the new one "
                             "is complete; other folders are never replaced)")


def _add_cluster(parser) -> None:
    group = parser.add_argument_group("distributed reading (needs the dask extra)")
    group = group.add_mutually_exclusive_group()
    group.add_argument("--scheduler", metavar="ADDRESS",
                       help="read and accumulate on the Dask cluster at this address")
    group.add_argument("--workers", metavar="N", type=_positive,
                       help="read and accumulate on a local Dask cluster of N workers")


def _add_table(parser, units: bool) -> None:
    parser.add_argument("data", metavar="DATA",
                        help="the coded table: .csv, .tsv or .parquet, one row per line of talk, "
                             "the lines of each conversation consecutive and in order (with "
                             "--scheduler or --workers also a folder or a glob of such files)")
    if units:
        parser.add_argument("--units", metavar="COL[,COL]", type=_columns, required=True,
                            help="the column(s) whose combination identifies a unit (e.g. a speaker)")
    parser.add_argument("--conversation", metavar="COL[,COL]", type=_columns, required=True,
                        help="the column(s) whose combination identifies a conversation")
    parser.add_argument("--codes", metavar="COL,COL,...", type=_columns, required=True,
                        help="the code columns: numbers >= 0, one column per code")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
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
    )
    _add_table(analyze, units=True)
    analyze.add_argument("--window", metavar="N|whole", type=_window, default=4,
                         help="lines in the moving window, the focal line included, or 'whole' "
                              "for the whole conversation so far (default: 4)")
    analyze.add_argument("--ordered", action="store_true",
                         help="directed connections: earlier lines (ground) > focal line (response)")
    analyze.add_argument("--compare", nargs=3, metavar=("COL", "A", "B"),
                         help="compare the units whose COL is A with those whose COL is B "
                              "(COL must be constant within each unit)")
    analyze.add_argument("--rotation", choices=("svd", "means"), default="svd",
                         help="svd: axes of largest variance (default); means: the first axis "
                              "runs from group B toward group A (needs --compare)")
    analyze.add_argument("--text", metavar="COL",
                         help="the column holding what was said, for excerpts in the report")
    analyze.add_argument("--paired-by", metavar="COL[,COL]", type=_columns,
                         help="a paired design: the column(s) that match each unit of group A "
                              "with one of group B (e.g. the conversation); the groups are then "
                              "compared with paired tests")
    analyze.add_argument("--permutations", metavar="N", type=_count, default=10_000,
                         help="permutations for the tests of the connections and of the "
                              "groups' separation (default: 10000; 0 for none)")
    analyze.add_argument("--alpha", metavar="A", type=_share, default=0.05,
                         help="the false discovery rate below which a connection counts as "
                              "different (default: 0.05)")
    analyze.add_argument("--excerpts", metavar="N", type=_count, default=3,
                         help="lines of talk shown per connection that differs most "
                              "(default: 3; 0 for none)")
    analyze.add_argument("--dpi", metavar="N", type=_positive, default=200,
                         help="resolution of the PNG pictures (default: 200)")
    _add_output(analyze, "zu-tav-report")
    _add_cluster(analyze)
    analyze.set_defaults(run=_run_analyze)

    window = commands.add_parser(
        "window", help="suggest a window length and draw its curve",
        description="Suggest a window length from how far back the lines of a conversation "
                    "still co-occur with each other; writes the curve (CSV), its picture (PNG) "
                    "and report.html into --out.",
    )
    _add_table(window, units=False)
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
    window.set_defaults(run=_run_window)

    demo = commands.add_parser(
        "demo", help="the whole analysis on the built-in synthetic corpus",
        description="Run the whole analysis (window suggestion, model, group comparison, "
                    "excerpts) on the built-in synthetic corpus and write its report, so that "
                    "a complete report can be seen without data of one's own.",
    )
    _add_output(demo, "zu-tav-demo")
    demo.set_defaults(run=_run_demo)
    return parser


# ------------------------------------------------------------------ progress


class _Steps:
    """A bar over the named steps of a run, on standard error, silent when it is not a terminal."""

    def __init__(self, total: int):
        from tqdm import tqdm

        self._bar = tqdm(
            total=total, file=sys.stderr, disable=not _is_terminal(sys.stderr), leave=False,
            bar_format="{desc:<24}{bar:20}| {n_fmt}/{total_fmt} [{elapsed}]",
        )

    @contextlib.contextmanager
    def step(self, description: str):
        self._bar.set_description_str(description)
        yield
        self._bar.update()

    def close(self) -> None:
        self._bar.close()


def _is_terminal(stream) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


# ------------------------------------------------------------------ output folder


class OutputFolder:
    """Write into a temporary folder beside ``target``; move it into place when complete.

    The target is refused up front when it exists and ``force`` is off. With
    ``force`` only an empty folder or an earlier output of this command (its
    ``report.html`` names zu-tav as generator) is replaced, never a file, a link,
    the current folder or one that holds an input (``keep``). On leaving the
    ``with`` block without an error the temporary folder becomes the target (an
    existing target is moved aside first and removed only after the new folder is
    in place); on an error the temporary folder is removed.
    """

    def __init__(self, target, force: bool = False, keep=()):
        self.target = Path(os.path.abspath(os.fspath(target)))
        self.force = bool(force)
        self.keep = [Path(os.path.abspath(os.fspath(k))) for k in keep]
        self.path: Optional[Path] = None
        self._check()

    def _check(self) -> None:
        target = self.target
        if not target.name:
            raise CommandError(f"{str(target)!r} cannot be an output folder; choose another --out")
        if target.is_symlink() or target.exists():
            if not self.force:
                raise CommandError(f"the output folder {str(target)!r} exists; "
                                   "use --force to replace it or --out to choose another")
            if not target.is_dir() or target.is_symlink():
                raise CommandError(f"{str(target)!r} exists and is not a folder; "
                                   "it is not replaced, choose another --out")
            held = [k for k in [Path.cwd(), *self.keep] if _inside(k, target)]
            if held:
                raise CommandError(f"{str(target)!r} holds {str(held[0])!r}, which this run "
                                   "uses; it is not replaced, choose another --out")
            if any(target.iterdir()) and not _is_report_folder(target):
                raise CommandError(f"{str(target)!r} is not an output folder of zu-tav (it has no "
                                   "report.html made by zu-tav); it is not replaced, choose "
                                   "another --out")
        if not target.parent.is_dir():
            raise CommandError(f"the folder {str(target.parent)!r} that is to hold the output "
                               "does not exist")

    def __enter__(self) -> Path:
        self.path = Path(tempfile.mkdtemp(dir=self.target.parent, prefix=f".{self.target.name}.tmp-"))
        # mkdtemp makes a private folder; the result should have the user's usual permissions.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(self.path, 0o777 & ~mask)
        return self.path

    def __exit__(self, kind, error, traceback) -> bool:
        if kind is not None:
            shutil.rmtree(self.path, ignore_errors=True)
            return False
        try:
            self._move_into_place()
        except BaseException:
            shutil.rmtree(self.path, ignore_errors=True)
            raise
        return False

    def _move_into_place(self) -> None:
        target = self.target
        self._check()
        old = None
        if target.exists():
            # Renaming a folder onto an empty folder replaces it in one step.
            old = Path(tempfile.mkdtemp(dir=target.parent, prefix=f".{target.name}.old-"))
            os.replace(target, old)
        try:
            os.replace(self.path, target)
        except BaseException:
            if old is not None:
                os.replace(old, target)
            raise
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)


def _inside(path: Path, folder: Path) -> bool:
    """Whether ``path`` is ``folder`` or lies within it (links resolved)."""
    try:
        path.resolve().relative_to(folder.resolve())
        return True
    except ValueError:
        return False


def _is_report_folder(folder: Path) -> bool:
    from .report import GENERATOR

    try:
        with open(folder / "report.html", encoding="utf-8", errors="replace") as page:
            return GENERATOR in page.read(4096)
    except OSError:
        return False


# ------------------------------------------------------------------ reading


_FORMATS = {".csv": "csv", ".tsv": "tsv", ".tab": "tsv", ".parquet": "parquet", ".pq": "parquet"}
_COMPRESSIONS = (".gz", ".bz2", ".xz", ".zip", ".zst")


def _format(path: str) -> str:
    name = os.path.basename(path.rstrip("/\\")).lower()
    for suffix in _COMPRESSIONS:
        if name.endswith(suffix):
            name = name[: -len(suffix)]
            break
    kind = _FORMATS.get(os.path.splitext(name)[1])
    if kind is None:
        if os.path.isdir(path):
            return "parquet"
        raise CommandError(f"cannot tell the format of {path!r} from its name; "
                           "give a .csv, .tsv or .parquet file")
    return kind


def read_table(path: str):
    """A coded table read with pandas, its format told by the file name."""
    import pandas as pd

    if not os.path.exists(path):
        raise CommandError(f"no such file: {path!r}")
    kind = _format(path)
    if os.path.isdir(path) and kind != "parquet":
        raise CommandError(f"{path!r} is a folder, not a table file")
    if kind == "parquet":
        return pd.read_parquet(path)
    return pd.read_csv(path, sep="\t" if kind == "tsv" else ",", low_memory=False)


def _on_cluster(args) -> bool:
    return getattr(args, "scheduler", None) is not None or getattr(args, "workers", None) is not None


def _read(args):
    """The table: with pandas, or with Dask when a cluster was asked for.

    On a cluster DATA may also be a folder or a glob pattern of CSV or Parquet files.
    """
    if not _on_cluster(args):
        return read_table(args.data)
    from . import distributed

    name = args.data.lower()
    for suffix in _COMPRESSIONS:
        if name.endswith(suffix):
            name = name[: -len(suffix)]
    options = {"sep": "\t"} if name.endswith((".tsv", ".tab")) else {}
    return distributed.read_coded(args.data, **options)


@contextlib.contextmanager
def _cluster(args):
    """A Dask client for the run (or nothing); Dask's own log kept to errors."""
    if not _on_cluster(args):
        yield None
        return
    import logging

    from . import distributed

    with distributed.client(scheduler=args.scheduler, workers=args.workers) as client:
        # Set once Dask has configured its loggers on import: the scheduler's notes
        # (ports, shuffles) are not the user's business; its errors still show.
        logging.getLogger("distributed").setLevel(logging.ERROR)
        yield client


def _check_columns(data, source: str, **named) -> None:
    """Every named column is in the table, or one line naming the option and the column."""
    present = list(data.columns)
    for option, names in named.items():
        if not names:
            continue
        missing = [n for n in names if n not in present]
        if missing:
            shown = ", ".join(map(str, present[:30])) + (", ..." if len(present) > 30 else "")
            raise CommandError(
                f"--{option.replace('_', '-')}: no column {missing[0]!r} in {source}; "
                f"its columns are: {shown}"
            )


def _match_value(values, text: str, column: str, where: str):
    """The value of a column that the command-line text ``text`` names."""
    import numpy as np
    import pandas as pd

    present = pd.unique(pd.Series(values).dropna())
    for value in present:
        if str(value) == text:
            return value
    try:
        number = float(text)
    except ValueError:
        number = None
    if number is not None:
        for value in present:
            if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool) \
                    and float(value) == number:
                return value
    shown = ", ".join(repr(str(v)) for v in sorted(present, key=str)[:12])
    raise CommandError(f"--compare: the group value {text!r} does not occur in {where} "
                       f"column {column!r} (its values: {shown})")


# ------------------------------------------------------------------ the analysis


@dataclass
class Analysis:
    """What an analysis was asked to do, as the report and the CSV files describe it."""

    source: str
    units: list
    conversation: list
    codes: list
    window: Any = 4
    ordered: bool = False
    compare: Optional[tuple] = None  # (column, a, b) as given on the command line
    paired_by: Optional[list] = None
    rotation: str = "svd"
    text: Optional[str] = None
    permutations: int = 10_000
    alpha: float = 0.05
    excerpts: int = 3
    dpi: int = 200
    command: list = field(default_factory=list)


def _picture(draw: Callable, *args, **kwargs):
    import logging

    from matplotlib.figure import Figure

    # Matplotlib's notes on how it fitted the limits to an equal aspect are not for the user.
    logging.getLogger("matplotlib").setLevel(logging.ERROR)
    figure = Figure(figsize=(6.4, 5.6))
    draw(*args, ax=figure.add_subplot(), **kwargs)
    return figure


def _version() -> str:
    from importlib import metadata

    try:
        return metadata.version("zu_tav")
    except metadata.PackageNotFoundError:
        return "(development tree)"


def _one_line(value) -> str:
    return " ".join(str(value).split())


def _groups(analysis: Analysis, acc) -> Optional[tuple]:
    """The --compare groups as values of the units' column (metadata or unit column)."""
    if analysis.compare is None:
        return None
    by, a_text, b_text = analysis.compare
    if by in analysis.codes:
        raise CommandError(f"--compare: {by!r} is a code column; give a column that describes "
                           "the units, such as a condition, constant within each unit")
    if by in acc.metadata.columns:
        column = acc.metadata[by]
    elif by in analysis.units:
        column = acc.connection_counts.index.get_level_values(analysis.units.index(by))
    else:
        raise CommandError(f"--compare: column {by!r} varies within units, so it cannot split "
                           "the units into groups; give a column that is constant within "
                           "each unit")
    a = _match_value(column, a_text, by, "the units'")
    b = _match_value(column, b_text, by, "the units'")
    if a == b:
        raise CommandError(f"--compare: the two groups are the same value, {a_text!r}")
    return (by, a, b)


def run_analysis(data, analysis: Analysis, folder: Path, steps: _Steps, window=None,
                 written: Optional[list] = None) -> list:
    """Accumulate and fit, then write the report's folder (see :func:`zu_tav.report`).

    ``window`` adds the window suggestion's section (the demo's); ``written`` names
    files already put into the folder, for the report's list.
    """
    import zu_tav

    from .report import write_report

    with steps.step("accumulating"):
        acc = zu_tav.accumulate(
            data, units=analysis.units, conversation=analysis.conversation, codes=analysis.codes,
            window_back=analysis.window, ordered=analysis.ordered, text=analysis.text,
        )
    groups = _groups(analysis, acc)
    with steps.step("fitting the model"):
        rotation = "svd" if analysis.rotation == "svd" else zu_tav.MeansRotation(*groups)
        model = zu_tav.fit(acc, rotation=rotation)
    return write_report(
        folder, model, compare=groups, paired_by=analysis.paired_by,
        excerpts=analysis.excerpts, permutations=analysis.permutations, alpha=analysis.alpha,
        dpi=analysis.dpi, source=analysis.source, command=analysis.command, window=window,
        window_setting=analysis.window, written=written, progress=steps.step,
    )


# ------------------------------------------------------------------ subcommands


def _run_analyze(args) -> int:
    if args.rotation == "means" and args.compare is None:
        raise CommandError("--rotation means needs --compare COL A B: its first axis runs "
                           "from group B toward group A")
    if args.paired_by and args.compare is None:
        raise CommandError("--paired-by needs --compare COL A B: it pairs the units of the two "
                           "groups")
    output = OutputFolder(args.out, args.force, keep=[_data_path(args.data)])
    analysis = Analysis(
        source=os.path.basename(args.data.rstrip("/\\")) or args.data,
        units=args.units, conversation=args.conversation, codes=args.codes,
        window=args.window, ordered=args.ordered,
        compare=tuple(args.compare) if args.compare else None, paired_by=args.paired_by,
        rotation=args.rotation, text=args.text, permutations=args.permutations,
        alpha=args.alpha, excerpts=args.excerpts, dpi=args.dpi,
        command=_command_line(args),
    )
    steps = _Steps(total=8)
    try:
        with _cluster(args):
            with steps.step("reading the table"):
                data = _read(args)
            _check_columns(data, repr(args.data), units=analysis.units, conversation=analysis.conversation,
                           codes=analysis.codes, compare=[analysis.compare[0]] if analysis.compare else [],
                           paired_by=analysis.paired_by or [],
                           text=[analysis.text] if analysis.text else [])
            if analysis.compare is not None and _is_pandas(data):
                by = analysis.compare[0]
                for value in analysis.compare[1:]:
                    _match_value(data[by], value, by, "the table's")
            with output as folder:
                run_analysis(data, analysis, folder, steps)
    finally:
        steps.close()
    print(f"report: {output.target / 'report.html'}")
    return 0


def _data_path(data: str) -> str:
    """The input's path, or for a glob pattern the folder it starts from."""
    import glob

    if glob.has_magic(data):
        return os.path.dirname(data.split("*")[0].split("?")[0].split("[")[0]) or "."
    return data


def _is_pandas(data) -> bool:
    import pandas as pd

    return isinstance(data, pd.DataFrame)


def _command_line(args) -> list:
    command = [PROG, "analyze", args.data, "--units", ",".join(args.units),
               "--conversation", ",".join(args.conversation), "--codes", ",".join(args.codes),
               "--window", str(args.window)]
    if args.ordered:
        command.append("--ordered")
    if args.compare:
        command += ["--compare", *args.compare]
    if args.paired_by:
        command += ["--paired-by", ",".join(args.paired_by)]
    if args.rotation != "svd":
        command += ["--rotation", args.rotation]
    if args.text:
        command += ["--text", args.text]
    for option, default in (("permutations", 10_000), ("alpha", 0.05), ("excerpts", 3),
                            ("dpi", 200)):
        if getattr(args, option) != default:
            command += [f"--{option}", str(getattr(args, option))]
    return command + ["--out", args.out]


def _suggest(data, conversation, codes, max_window, min_overlap, **options):
    import zu_tav

    suggestion = zu_tav.suggest_window(data, conversation=conversation, codes=codes,
                                       max_window=max_window, min_overlap=min_overlap, **options)
    if not suggestion.reliable:
        print(f"{PROG}: warning: no reliable window was found: {_one_line(suggestion.reason)}",
              file=sys.stderr)
    return suggestion


def _window_command(args) -> list:
    return [PROG, "window", args.data, "--conversation", ",".join(args.conversation),
            "--codes", ",".join(args.codes), "--max-window", str(args.max_window),
            "--min-overlap", str(args.min_overlap),
            "--min-conversation-share", str(args.min_conversation_share),
            "--min-pair-share", str(args.min_pair_share), "--shuffles", str(args.shuffles),
            "--seed", str(args.seed), "--out", args.out]


def _run_window(args) -> int:
    from .report import write_window_report

    output = OutputFolder(args.out, args.force, keep=[_data_path(args.data)])
    source = os.path.basename(args.data.rstrip("/\\")) or args.data
    steps = _Steps(total=3)
    try:
        with _cluster(args):
            with steps.step("reading the table"):
                data = _read(args)
            _check_columns(data, repr(args.data), conversation=args.conversation, codes=args.codes)
            if not _is_pandas(data):
                data = data.compute()
            with steps.step("suggesting a window"):
                suggestion = _suggest(data, args.conversation, args.codes,
                                      args.max_window, args.min_overlap,
                                      min_conversation_share=args.min_conversation_share,
                                      min_pair_share=args.min_pair_share,
                                      shuffles=args.shuffles, seed=args.seed)
            with output as folder, steps.step("writing"):
                write_window_report(folder, suggestion, source=source, settings=[
                    ("data", source),
                    ("conversations identified by", ", ".join(args.conversation)),
                    ("codes", ", ".join(args.codes)),
                    ("longest lag looked at", args.max_window),
                    ("line pairs needed per lag", args.min_overlap),
                    ("share of conversations a lag needs", args.min_conversation_share),
                    ("share of line pairs a lag needs", args.min_pair_share),
                    ("shuffles for the noise level", f"{args.shuffles} (seed {args.seed})")],
                    command=_window_command(args))
    finally:
        steps.close()
    print(f"suggested window: {suggestion.window_back} lines (peak at lag {suggestion.peak_lag}; "
          f"{suggestion.n_conversations} conversations used, {suggestion.n_skipped} skipped)")
    print(f"report: {output.target / 'report.html'}")
    return 0


def _run_demo(args) -> int:
    from . import datasets
    from .report import window_files

    output = OutputFolder(args.out, args.force)
    codes = list(datasets.CODES)
    steps = _Steps(total=9)
    try:
        with steps.step("making the corpus"):
            data = datasets.synthetic_corpus()
        with steps.step("suggesting a window"):
            suggestion = _suggest(data, ["conversation"], codes, 20, 10)
        analysis = Analysis(
            source="the synthetic corpus", units=["speaker"], conversation=["conversation"],
            codes=codes, window=suggestion.window_back,
            compare=("condition", "treatment", "control"),
            rotation="means", text="text",
            command=[PROG, "analyze", "data.csv", "--units", "speaker", "--conversation",
                     "conversation", "--codes", ",".join(codes),
                     "--window", str(suggestion.window_back),
                     "--compare", "condition", "treatment", "control", "--rotation", "means",
                     "--text", "text", "--out", "my-report"],
        )
        with output as folder:
            data.to_csv(folder / "data.csv", index=False)
            written = ["data.csv"]
            png = window_files(folder, suggestion, written, dpi=analysis.dpi)
            window = {"suggestion": suggestion, "png": png, "command": [
                PROG, "window", "data.csv", "--conversation", "conversation", "--codes",
                ",".join(codes), "--max-window", "20", "--min-overlap", "10"]}
            run_analysis(data, analysis, folder, steps, window=window, written=written)
    finally:
        steps.close()
    print(f"report: {output.target / 'report.html'}")
    return 0


# ------------------------------------------------------------------ entry point


def main(argv=None) -> int:
    """Run the ``zu-tav`` command line; returns the exit status (2 for bad input)."""
    parser = _parser()
    args = parser.parse_args(argv)
    distributed = _on_cluster(args)
    try:
        return args.run(args)
    except KeyError as error:
        message = error.args[0] if error.args else error
    except (ValueError, OSError) as error:
        message = error
    except ImportError as error:
        if not distributed:
            raise
        message = f"{error} (--scheduler and --workers need the dask extra: pip install 'zu_tav[dask]')"
    except KeyboardInterrupt:
        message = "interrupted; nothing was written"
        print(f"{PROG}: {message}", file=sys.stderr)
        return 130
    print(f"{PROG}: error: {_one_line(message)}", file=sys.stderr)
    return 2
