"""Each random step of an analysis draws from its own seed, derived from the study's seed."""

import numpy as np
import pandas as pd
import pytest

import zu_tav
from zu_tav import datasets
from zu_tav.seeds import STEP_KEYS, step_seed, step_seeds
from zu_tav.stats.trajectories import change

#: The documented table of the steps' keys (docs and the ``seed`` setting's docstring).
DOCUMENTED = {"window suggestion": 1, "fit quality bootstrap": 2, "permutations": 3,
              "movement": 4, "regression": 5, "excerpts": 6, "exploration sample": 7}
GROUPS = ("condition", "treatment", "control")
SETTINGS = dict(units=("speaker",), conversation=("conversation",), codes=datasets.CODES,
                window=3, compare=GROUPS, text="text", time_bins=2, regress="SVD3 ~ experience",
                permutations=199, excerpts=2, top=2, sensitivity="none")


def derived(seed, key):
    """The documented derivation, computed here with NumPy alone."""
    return int(np.random.SeedSequence([seed, key]).generate_state(1)[0])


@pytest.fixture(scope="module")
def corpus():
    return datasets.synthetic_corpus(seed=3)


@pytest.fixture(scope="module")
def analysed(corpus):
    """The same study run with seed 3 twice and with seed 4."""
    return {name: zu_tav.analyze(corpus, **SETTINGS, seed=seed)
            for name, seed in (("first", 3), ("again", 3), ("other", 4))}


@pytest.mark.parametrize("step, key", list(DOCUMENTED.items()))
def test_each_step_seed_is_the_documented_derivation(step, key):
    assert STEP_KEYS[step] == key
    for seed in (0, 1, 3, 2**40 + 7):
        assert step_seed(seed, step) == derived(seed, key)


def test_steps_get_different_seeds_and_a_new_study_seed_changes_every_one():
    assert list(STEP_KEYS) == list(DOCUMENTED)
    for seed in range(50):
        assert len(set(step_seeds(seed).values())) == len(DOCUMENTED)
        changed = step_seeds(seed + 1)
        assert all(changed[step] != value for step, value in step_seeds(seed).items())


@pytest.mark.parametrize("seed, step, message", [
    (0, "shuffles", "step_seed: step must be one of 'window suggestion', "),
    (-1, "permutations", "step_seed: seed must be an integer >= 0, got -1"),
    (True, "permutations", "step_seed: seed must be an integer >= 0, got True"),
    (1.5, "permutations", "step_seed: seed must be an integer >= 0, got 1.5"),
])
def test_refused_steps_and_seeds(seed, step, message):
    with pytest.raises(ValueError) as refused:
        step_seed(seed, step)
    assert str(refused.value).startswith(message)


def test_the_analysis_gives_each_step_its_own_derived_seed(analysed):
    results = analysed["first"]
    model, (by, a, b) = results.model, GROUPS
    # The public calls take their seed as given: fed the derived seeds they give the tables.
    connections = zu_tav.compare_connections(model, by, a, b, permutations=199,
                                             cluster_by="speaker", seed=derived(3, 3))
    assert connections.seed == results.connections.seed == derived(3, 3)
    pd.testing.assert_frame_equal(results.connections.table, connections.table)
    regression = zu_tav.regress(model, SETTINGS["regress"], permutations=199,
                                seed=derived(3, 5))
    pd.testing.assert_frame_equal(results.regression.table, regression.table)
    movement = change(model, *results.change, by=by, groups=[a, b], permutations=199,
                      seed=derived(3, 4))
    pd.testing.assert_frame_equal(results.movement, movement)
    assert model.settings["fit_seed"] == derived(3, 2)
    found = results.excerpts[0]
    lines = model.excerpts(found.connection, units={by: found.group}, n=2, seed=derived(3, 6))
    pd.testing.assert_frame_equal(found.lines, lines)


def test_the_same_study_seed_gives_the_same_tables_and_another_moves_every_stream(analysed):
    first, again, other = analysed["first"], analysed["again"], analysed["other"]
    tables = {"connections": lambda r: r.connections.table,
              "regression": lambda r: r.regression.table,
              "movement": lambda r: r.movement,
              "fit quality": lambda r: r.model.fit_quality}
    p_columns = {"connections": "p_value", "regression": "p_perm", "movement": "p_value",
                 "fit quality": "r_low"}
    for name, table in tables.items():
        pd.testing.assert_frame_equal(table(first), table(again))
        column = p_columns[name]
        assert not np.array_equal(table(first)[column].to_numpy(dtype=float),
                                  table(other)[column].to_numpy(dtype=float), equal_nan=True), name


def test_the_suggested_window_and_its_command_use_the_suggestion_s_seed(corpus):
    from zu_tav import cli

    settings = dict(SETTINGS, window="suggest", permutations=0, regress=None, time_bins=None,
                    excerpts=0, seed=3)
    results = zu_tav.analyze(corpus, **settings)
    alone = zu_tav.suggest_window(corpus, conversation="conversation", codes=datasets.CODES,
                                  seed=derived(3, 1))
    assert results.window_suggestion.seed == alone.seed == derived(3, 1)
    assert results.window_suggestion.noise_level == alone.noise_level
    # The page's `zu-tav window` command gives the same suggestion: it names that seed.
    assert cli._window_command_of(results.settings)[-2:] == ["--seed", str(derived(3, 1))]
