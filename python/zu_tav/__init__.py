"""Network analysis of coded discourse: the Python face of libtav.

Every function of the extension module :mod:`zu_tav._libtav` is re-exported here.
"""

from . import _libtav

__all__ = sorted(name for name in dir(_libtav) if not name.startswith("_"))
globals().update({name: getattr(_libtav, name) for name in __all__})

from .accumulate import Accumulation, accumulate, connection_labels  # noqa: E402

__all__ += ["Accumulation", "accumulate", "connection_labels"]
from .model import GeneralizedRotation, MeansRotation, Model, NamedAxes, fit  # noqa: E402

__all__ += ["GeneralizedRotation", "MeansRotation", "Model", "NamedAxes", "fit"]
from .stats import compare, top_differences  # noqa: E402

__all__ += ["compare", "top_differences"]
from .window import WindowSuggestion, suggest_window  # noqa: E402

__all__ += ["WindowSuggestion", "suggest_window"]
from .excerpts import excerpts  # noqa: E402

__all__ += ["excerpts"]
from .plots import plot_difference, plot_network, plot_points, plot_window  # noqa: E402

__all__ += ["plot_difference", "plot_network", "plot_points", "plot_window"]
from .distributed import read_coded  # noqa: E402  (Dask itself is imported only when needed)

__all__ += ["read_coded"]
