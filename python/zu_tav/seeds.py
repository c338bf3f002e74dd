"""The seed of each random step of an analysis, derived from the study's one ``seed``.

An analysis (:class:`zu_tav.Analysis`, ``zu-tav analyze``) takes one ``seed``. Each of its
random steps draws from its own stream, seeded by

    ``numpy.random.SeedSequence([seed, key]).generate_state(1)[0]``

(a 32-bit integer), where ``key`` is the step's fixed number in :data:`STEP_KEYS`. The keys
never change and a new step takes a new key, so adding a step leaves every other step's
stream as it was; two steps never share a stream, so the permutations of the comparison
are not the shuffles of the window suggestion read again.

The steps and their keys:

- ``window suggestion`` (1): the shuffles of the lines within conversations;
- ``fit quality bootstrap`` (2): the bootstrap over units of the fit's intervals;
- ``permutations`` (3): the relabellings of the groups' comparison, one drawing for the
  axes, the headline and the connections;
- ``movement`` (4): the sign flips and relabellings of the tests of movement between
  segments;
- ``regression`` (5): the Freedman-Lane permutations of the regression;
- ``excerpts`` (6): the order in which conversations are visited for excerpts;
- ``exploration sample`` (7): the sample of units the exploration embeds.

The comparison at other windows (the window's sensitivity) is a whole analysis with the
same study seed, so each of its steps takes the same seed as the main window's: the windows
differ by their networks, not by their draws.

The public functions (:func:`zu_tav.compare`, :func:`zu_tav.compare_connections`,
:func:`zu_tav.regress`, ...) take their ``seed`` as given; only the analysis derives.
The module loads NumPy only when a seed is derived, so the command line starts quickly.
"""

from __future__ import annotations

__all__ = ["STEP_KEYS", "step_seed", "step_seeds"]

#: Each random step's fixed key: its seed is derived from ``[seed, key]``. Never renumber a
#: step; a new step takes the next free key.
STEP_KEYS = {
    "window suggestion": 1,
    "fit quality bootstrap": 2,
    "permutations": 3,
    "movement": 4,
    "regression": 5,
    "excerpts": 6,
    "exploration sample": 7,
}


def step_seed(seed: int, step: str) -> int:
    """The seed of one random step, derived from the study's ``seed``.

    Parameters
    ----------
    seed : int
        The study's seed, >= 0.
    step : str
        A step of :data:`STEP_KEYS`.

    Returns
    -------
    int
        ``SeedSequence([seed, STEP_KEYS[step]]).generate_state(1)[0]``, from 0 to 2**32 - 1.

    Raises
    ------
    ValueError
        ``step`` is not a step of :data:`STEP_KEYS`, or ``seed`` is not an integer >= 0.

    Examples
    --------
    >>> from zu_tav.seeds import step_seed
    >>> step_seed(0, "permutations") == step_seed(0, "permutations")
    True
    >>> step_seed(0, "permutations") != step_seed(0, "excerpts")
    True
    """
    import numpy as np

    if step not in STEP_KEYS:
        raise ValueError(f"step_seed: step must be one of {', '.join(map(repr, STEP_KEYS))}, "
                         f"not {step!r}")
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise ValueError(f"step_seed: seed must be an integer >= 0, got {seed!r}")
    sequence = np.random.SeedSequence([int(seed), STEP_KEYS[step]])
    return int(sequence.generate_state(1, dtype=np.uint32)[0])


def step_seeds(seed: int) -> dict:
    """Every step's seed derived from the study's ``seed``, in the order of :data:`STEP_KEYS`.

    Examples
    --------
    >>> from zu_tav.seeds import step_seeds
    >>> sorted(step_seeds(0)) == sorted(["window suggestion", "fit quality bootstrap",
    ...                                  "permutations", "movement", "regression", "excerpts",
    ...                                  "exploration sample"])
    True
    """
    return {step: step_seed(seed, step) for step in STEP_KEYS}
