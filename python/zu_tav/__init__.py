"""Network analysis of coded discourse: the Python face of libtav.

The functions are those of the extension module :mod:`zu_tav._libtav`, re-exported here.
"""

from . import _libtav
from ._libtav import (
    accumulate_stanza,
    directed_connection_key,
    undirected_connection_key,
)

__all__ = [
    "accumulate_stanza",
    "directed_connection_key",
    "undirected_connection_key",
]
