"""The shared argument checks: TypeError for a wrong type, ValueError naming the bound."""

import numpy as np
import pytest

from zu_tav._validation import check_int, check_probability, check_real


@pytest.mark.parametrize("value, kind, message", [
    ("3", TypeError, "op: n must be an int, not str"),
    (True, TypeError, "op: n must be an int, not bool"),
    (2.0, TypeError, "op: n must be an int, not float"),
    (0, ValueError, "op: n must be between 1 and 10, got 0"),
    (11, ValueError, "op: n must be between 1 and 10, got 11"),
])
def test_check_int_refusals(value, kind, message):
    with pytest.raises(kind) as caught:
        check_int(value, "n", "op", low=1, high=10)
    assert str(caught.value) == message


def test_check_int_accepts_numpy_integers():
    assert check_int(np.int64(4), "n", "op", low=1) == 4 and type(check_int(np.int8(2), "n", "op")) is int


@pytest.mark.parametrize("value, kind, message", [
    (1.5, ValueError, "op: conf_level must be in (0, 1), got 1.5"),
    (0, ValueError, "op: conf_level must be in (0, 1), got 0"),
    (float("nan"), ValueError, "op: conf_level must be finite, got nan"),
    ("0.9", TypeError, "op: conf_level must be a number, not str"),
])
def test_check_probability_refusals(value, kind, message):
    with pytest.raises(kind) as caught:
        check_probability(value, "conf_level", "op")
    assert str(caught.value) == message


def test_check_real_one_sided_bound():
    assert check_real(0.0, "x", "op", low=0.0) == 0.0
    with pytest.raises(ValueError, match="op: x must be greater than 0, got 0"):
        check_real(0, "x", "op", low=0.0, open_low=True)
