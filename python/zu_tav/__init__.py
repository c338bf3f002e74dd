"""Network analysis of coded discourse: the Python face of libtav.

Every function of the extension module :mod:`zu_tav._libtav` is re-exported here.
"""

from . import _libtav

__all__ = sorted(name for name in dir(_libtav) if not name.startswith("_"))
globals().update({name: getattr(_libtav, name) for name in __all__})
