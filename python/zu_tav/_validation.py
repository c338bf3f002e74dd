"""Argument checks shared by the public functions: one place for the wording of a refusal.

A wrong type is a ``TypeError`` ("accumulate: window_back must be an int, not str"), a wrong
value a ``ValueError`` naming the bound ("fit: conf_level must be in (0, 1), got 1.5"). Every
message begins with the public operation's name, so a caller knows which call refused.
"""

from numbers import Integral, Real
from typing import Any, Optional

import numpy as np

INT32_MAX = 2**31 - 1


def _type_name(value: Any) -> str:
    return type(value).__name__


def check_int(value: Any, name: str, op: str, *, low: Optional[int] = None,
              high: Optional[int] = None) -> int:
    """``value`` as a Python int within [low, high]; booleans are not ints here."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Integral):
        raise TypeError(f"{op}: {name} must be an int, not {_type_name(value)}")
    value = int(value)
    if low is not None and high is not None and not low <= value <= high:
        raise ValueError(f"{op}: {name} must be between {low} and {high}, got {value}")
    if low is not None and value < low:
        raise ValueError(f"{op}: {name} must be at least {low}, got {value}")
    if high is not None and value > high:
        raise ValueError(f"{op}: {name} must be at most {high}, got {value}")
    return value


def check_real(value: Any, name: str, op: str, *, low: Optional[float] = None,
               high: Optional[float] = None, open_low: bool = False,
               open_high: bool = False) -> float:
    """``value`` as a finite Python float within the given bounds (closed unless ``open_*``)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Real):
        raise TypeError(f"{op}: {name} must be a number, not {_type_name(value)}")
    value = float(value)
    if not np.isfinite(value):
        raise ValueError(f"{op}: {name} must be finite, got {value}")
    too_low = low is not None and (value <= low if open_low else value < low)
    too_high = high is not None and (value >= high if open_high else value > high)
    if too_low or too_high:
        if low is not None and high is not None:
            bounds = f"{'(' if open_low else '['}{low:g}, {high:g}{')' if open_high else ']'}"
            raise ValueError(f"{op}: {name} must be in {bounds}, got {value:g}")
        if too_low:
            raise ValueError(f"{op}: {name} must be {'greater than' if open_low else 'at least'} "
                             f"{low:g}, got {value:g}")
        raise ValueError(f"{op}: {name} must be {'less than' if open_high else 'at most'} "
                         f"{high:g}, got {value:g}")
    return value


def check_probability(value: Any, name: str, op: str) -> float:
    """A level or share strictly between 0 and 1 (``conf_level``, ``alpha``)."""
    return check_real(value, name, op, low=0.0, high=1.0, open_low=True, open_high=True)


def check_bool(value: Any, name: str, op: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{op}: {name} must be True or False, not {_type_name(value)}")
    return bool(value)


def check_choice(value: Any, name: str, op: str, choices) -> Any:
    if value not in choices:
        listed = ", ".join(repr(c) for c in choices)
        raise ValueError(f"{op}: {name} must be one of {listed}, got {value!r}")
    return value
