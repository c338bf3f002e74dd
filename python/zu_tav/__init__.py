"""zu_tav: network analysis of coded discourse.

Researchers code conversations line by line, one column per code. zu_tav turns
those lines into connection values over a moving window of lines, places the
units and the codes (the nodes) in a space of few dimensions, rotates that space
by principal axes or by contrasts between groups, and measures how well the
nodes reproduce the units. The numerical core, libtav, is C++ (Armadillo over
OpenBLAS); its functions, the kernels, live in :mod:`zu_tav.kernels`.

Main entry points
-----------------
zu_tav.analyze
    A whole analysis in one call (:class:`zu_tav.Analysis` with its settings, run
    on a table): the accumulation, the model, the comparison, the tests and the
    excerpts, as :class:`zu_tav.Results`; ``zu_tav.report(results, out)`` writes
    them as the command line does.
zu_tav.accumulate
    A table of coded lines to an accumulation: the connection values of every
    unit, in one kernel call.
zu_tav.fit
    An accumulation to a fitted model: the units' points, the rotation, the
    node positions and the fit statistics.
zu_tav.report
    Results (or a fitted model) to a folder of tables, pictures and a report page.
zu-tav
    The command line (also ``python -m zu_tav``): a table in, a report out.
The kernels (``zu_tav.kernels``)
    accumulate_stanza, undirected_connection_key and directed_connection_key
    (connection values and their column layouts); node_weights_by_key,
    node_positions, directed_node_positions,
    directed_node_positions_combine_pairs, node_positions_by_key,
    node_centroids_by_key, move_nodes_to_unit_circle and
    move_nodes_to_unit_circle_by_key (the node model); tav_svd, deflate,
    orthogonal_svd, complete_rotation, means_rotation and
    generalized_means_rotation (rotations); tav_correlation and ccd_window
    (statistics); accumulate_units (connection values summed by unit);
    tav_svd_thin and pairwise_spearman (the fit's thin decomposition and its
    rank correlations); permuted_differences, permuted_t and relabelled_t
    (the draws of the permutation tests); pair_spearman_resamples (the rank
    correlation of the fit over unit pairs in both orders, for the resamples of
    its bootstrap). ``help(zu_tav.kernels.<name>)`` is the reference of
    each. They are also reached as ``zu_tav.<name>``, for code written before
    they had a module of their own, but the package's public names
    (``__all__``) are the workflow's.

The kernels take NumPy arrays of float64 (arrays of other dtypes or memory
orders are converted to a new array first; read-only arrays are accepted and
never modified), Python ints, floats, booleans, strings and lists. They return
new NumPy arrays, tuples or dicts and keep no state between calls. A refused
argument raises ValueError with a message that begins with the operation's
name; an argument of the wrong type raises TypeError.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> lines = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1]], dtype=float)  # codes A, B, C
>>> zu_tav.accumulate_stanza(lines, window_back=2, binary=False)
array([[1., 0., 0.],
       [1., 1., 2.],
       [1., 2., 1.]])
"""

import sys as _sys
from importlib import import_module as _import_module
from typing import TYPE_CHECKING, Any


def _load_extension() -> None:
    """Import the extension with SIGINT and SIGTERM held back until it is loaded.

    An interrupt raised inside the extension's module initialisation would leave it
    half-built; held back, it arrives as soon as the import is done. An extension that
    cannot be loaded (a shared library it needs is missing, or it was never built) is
    said in one sentence naming what is missing: as an ImportError to Python, and to
    the command line as its one ``zu-tav: error:`` line with exit status 2.
    """
    import signal

    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        _import_module(f"{__name__}._libtav")
    except ImportError as error:
        message = _extension_error(error)
        if _run_as_command():
            _sys.stderr.write(f"zu-tav: error: {message}\n")
            raise SystemExit(2) from None
        raise ImportError(message, name=f"{__name__}._libtav") from error
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _extension_error(error: ImportError) -> str:
    """One line on why the extension did not load and what to do about it."""
    import re

    text = " ".join(str(error).split())
    missing = re.match(r"(\S+?): cannot open shared object file", text)
    if missing:
        library = missing.group(1)
        return (f"zu_tav's compiled kernels cannot be loaded: the shared library {library} is "
                "not found on this machine; install it (OpenBLAS on Debian: apt-get install "
                "libopenblas0) or install the zu_tav wheel, which bundles it")
    if isinstance(error, ModuleNotFoundError) and error.name == f"{__name__}._libtav":
        return ("zu_tav's compiled kernels are not built in this copy of the package; install "
                "it with pip install . (from a clone), which builds them")
    return (f"zu_tav's compiled kernels cannot be loaded ({text}); reinstall the package, "
            "built for this machine and this Python")


def _run_as_command() -> bool:
    """Whether this process is the command line (``zu-tav`` or ``python -m zu_tav``)."""
    import os

    if _sys.argv and os.path.basename(_sys.argv[0]) == "zu-tav":
        return True
    argv = list(getattr(_sys, "orig_argv", ()))
    return any(a == "-m" and b in ("zu_tav", "zu_tav.cli") for a, b in zip(argv, argv[1:]))


# Under a memory limit every BLAS library gets its threads settled before any of them loads.
from . import _blas as _blas_settings  # noqa: E402

_blas_settings.settle_environment()
_load_extension()

# The kernels, in the order of the extension's function table, are public in
# ``zu_tav.kernels``; here they are still reached by name. Type checkers read the stub
# beside the extension through the imports under TYPE_CHECKING below.
from zu_tav.kernels import __all__ as _KERNELS  # noqa: E402

from zu_tav._version import __version__ as __version__  # noqa: E402  (written in that file only)

# The public names are the workflow's; the kernels are public in ``zu_tav.kernels`` and
# still reached here by name (``_LAZY``) for code written before that module.
__all__: list = []

# The workflow's modules load on first use (pandas, SciPy and matplotlib with them), so
# that ``import zu_tav`` and ``zu-tav --help`` stay quick. Type checkers read the
# imports below; at run time ``__getattr__`` does them.
_LAZY = {
    **{name: ("_libtav", name) for name in _KERNELS},
    "datasets": ("datasets", None),
    "Analysis": ("analysis", "Analysis"),
    "Results": ("analysis", "Results"),
    "Settings": ("analysis", "Settings"),
    "analyze": ("analysis", "analyze"),
    "Accumulation": ("method.accumulation", "Accumulation"),
    "accumulate": ("method.accumulation", "accumulate"),
    "connection_labels": ("method.accumulation", "connection_labels"),
    "GeneralizedRotation": ("method.rotations", "GeneralizedRotation"),
    "MeansRotation": ("method.rotations", "MeansRotation"),
    "Model": ("method.model", "Model"),
    "NamedAxes": ("method.rotations", "NamedAxes"),
    "Rotation": ("method.rotations", "Rotation"),
    "SVDRotation": ("method.rotations", "SVDRotation"),
    "Summary": ("reporting.summary", "Summary"),
    "describe_rotation": ("method.rotations", "describe_rotation"),
    "register_rotation": ("method.rotations", "register_rotation"),
    "fit": ("method.fitting", "fit"),
    "load_model": ("io.saved", "load_model"),
    "compare": ("stats.axes", "compare"),
    "compare_connections": ("stats.connections", "compare_connections"),
    "top_differences": ("stats.connections", "top_differences"),
    "DesignWarning": ("stats.design", "DesignWarning"),
    "regress": ("stats.regression", "regress"),
    "RegressionResult": ("stats.regression", "RegressionResult"),
    "WindowSuggestion": ("method.window", "WindowSuggestion"),
    "suggest_window": ("method.window", "suggest_window"),
    "excerpts": ("method.excerpts", "excerpts"),
    "plot_comparison": ("pictures.networks", "plot_comparison"),
    "plot_difference": ("pictures.networks", "plot_difference"),
    "plot_network": ("pictures.networks", "plot_network"),
    "plot_points": ("pictures.points", "plot_points"),
    "plot_sensitivity": ("pictures.sensitivity", "plot_sensitivity"),
    "plot_space": ("pictures.points", "plot_space"),
    "plot_trajectories": ("pictures.trajectory_paths", "plot_trajectories"),
    "plot_window": ("pictures.window_curve", "plot_window"),
    "save_figure": ("pictures.files", "save_figure"),
    "read_coded": ("method.distributed", "read_coded"),
    "report": ("reporting.write", "report"),
}

__all__ += [name for name in _LAZY if name not in _KERNELS]

if TYPE_CHECKING:
    from zu_tav.kernels import *  # noqa: F401,F403 (each kernel, as zu_tav.<name>)
    from zu_tav import datasets as datasets
    from zu_tav.analysis import (
        Analysis as Analysis,
        Results as Results,
        Settings as Settings,
        analyze as analyze,
    )
    from zu_tav.method.accumulation import (
        Accumulation as Accumulation,
        accumulate as accumulate,
        connection_labels as connection_labels,
    )
    from zu_tav.method.distributed import read_coded as read_coded
    from zu_tav.method.excerpts import excerpts as excerpts
    from zu_tav.stats.regression import RegressionResult as RegressionResult, regress as regress
    from zu_tav.method.fitting import fit as fit
    from zu_tav.method.model import Model as Model
    from zu_tav.reporting.summary import Summary as Summary
    from zu_tav.method.rotations import (
        GeneralizedRotation as GeneralizedRotation,
        MeansRotation as MeansRotation,
        NamedAxes as NamedAxes,
        Rotation as Rotation,
        SVDRotation as SVDRotation,
        describe_rotation as describe_rotation,
        register_rotation as register_rotation,
    )
    from zu_tav.io.saved import load_model as load_model
    from zu_tav.pictures.files import save_figure as save_figure
    from zu_tav.pictures.networks import (
        plot_comparison as plot_comparison,
        plot_difference as plot_difference,
        plot_network as plot_network,
    )
    from zu_tav.pictures.points import plot_points as plot_points, plot_space as plot_space
    from zu_tav.pictures.sensitivity import plot_sensitivity as plot_sensitivity
    from zu_tav.pictures.trajectory_paths import plot_trajectories as plot_trajectories
    from zu_tav.pictures.window_curve import plot_window as plot_window
    from zu_tav.reporting.write import report as report
    from zu_tav.stats.axes import compare as compare
    from zu_tav.stats.connections import (
        compare_connections as compare_connections,
        top_differences as top_differences,
    )
    from zu_tav.stats.design import DesignWarning as DesignWarning
    from zu_tav.method.window import WindowSuggestion as WindowSuggestion, suggest_window as suggest_window


def __getattr__(name: str) -> Any:
    """Load a workflow module the first time one of its names is asked for."""
    try:
        module_name, attribute = _LAZY[name]
    except KeyError:
        raise AttributeError(f"module 'zu_tav' has no attribute {name!r}") from None
    module = _import_module(f"{__name__}.{module_name}")
    value = module if attribute is None else getattr(module, attribute)
    globals()[name] = value
    return value


def __dir__() -> list:
    return sorted(set(globals()) | set(_LAZY))
