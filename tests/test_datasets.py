"""The synthetic corpus: its table contract and the structure planted in it."""

import doctest
import re

import numpy as np
import pandas as pd
import pytest

import zu_tav
from zu_tav import datasets
from zu_tav.datasets import CODES, FIRST_CONDITION_PAIRS, LAST_CONDITION_PAIRS, synthetic_corpus


@pytest.fixture(scope="module")
def large_null_corpus():
    return synthetic_corpus(n_teams=40, effect=0.0, seed=7)


def consecutive_pair_rate(df, a, b):
    """Per condition: share of consecutive line pairs of a conversation where a and b meet across
    the two lines (a then b, or b then a)."""
    x, y = df[a].to_numpy(bool), df[b].to_numpy(bool)
    conv = df["conversation"].to_numpy()
    same = conv[1:] == conv[:-1]
    hit = (x[:-1] & y[1:]) | (y[:-1] & x[1:])
    cond = df["condition"].to_numpy()[1:]
    return pd.Series(hit[same]).groupby(cond[same]).mean()


def speaker_lean(df):
    """Per speaker: how much more often a line of theirs answers the line before with a last-
    condition pair than with a first-condition pair."""
    codes = df[CODES].to_numpy(bool)
    conv = df["conversation"].to_numpy()
    same = conv[1:] == conv[:-1]

    def pair_hits(pairs):
        hits = np.zeros(len(df) - 1)
        for a, b in pairs:
            i, j = CODES.index(a), CODES.index(b)
            hits += (codes[:-1, i] & codes[1:, j]) | (codes[:-1, j] & codes[1:, i])
        return hits

    score = pair_hits(LAST_CONDITION_PAIRS) - pair_hits(FIRST_CONDITION_PAIRS)
    speaker = df["speaker"].to_numpy()[1:]
    per_speaker = pd.Series(score[same]).groupby(speaker[same]).mean()
    meta = df.drop_duplicates("speaker").set_index("speaker")[["condition", "experience"]]
    return meta.assign(lean=per_speaker)


# --- the table contract ---------------------------------------------------------------


def test_same_arguments_give_identical_table():
    args = dict(n_teams=5, speakers_per_team=3, lines_per_conversation=25, effect=0.7, seed=11)
    first = synthetic_corpus(**args)
    pd.testing.assert_frame_equal(first, synthetic_corpus(**args))
    # The text is drawn last: leaving it out changes nothing else.
    pd.testing.assert_frame_equal(first.drop(columns="text"), synthetic_corpus(**args, text=False))
    other = synthetic_corpus(**{**args, "seed": 12})
    assert not first[CODES].equals(other[CODES])


def test_columns_and_dtypes(corpus):
    assert list(corpus.columns) == (["team", "conversation", "line", "speaker", "condition",
                                     "experience"] + CODES + ["text"])
    assert len(corpus) == 12 * 3 * 60
    for name in ["team", "conversation", "speaker", "condition", "text"]:
        assert pd.api.types.is_string_dtype(corpus[name]), name
    assert corpus["line"].dtype == np.int64
    assert corpus["experience"].dtype == np.float64
    assert (corpus[CODES].dtypes == np.int64).all()
    assert set(np.unique(corpus[CODES].to_numpy())) == {0, 1}
    assert corpus["team"].str.fullmatch(r"T\d\d").all()
    assert (corpus["conversation"].str.fullmatch(r"T\d\d-C\d")).all()
    assert (corpus["speaker"].str.fullmatch(r"T\d\d-S\d")).all()
    assert (corpus["conversation"].str[:3] == corpus["team"]).all()
    assert (corpus["speaker"].str[:3] == corpus["team"]).all()


@pytest.mark.parametrize("n_teams, width", [(3, 2), (120, 3)])
def test_team_labels_are_zero_padded(n_teams, width):
    df = synthetic_corpus(n_teams=n_teams, conversations_per_team=1, lines_per_conversation=4,
                          text=False)
    assert df["team"].iloc[0] == "T" + "1".zfill(width)
    assert df["team"].nunique() == n_teams


def test_rows_run_through_each_conversation_in_line_order(corpus):
    conv = corpus["conversation"].to_numpy()
    starts = np.flatnonzero(np.r_[True, conv[1:] != conv[:-1]])
    assert len(starts) == corpus["conversation"].nunique() == 36  # each appears in one block
    for block in np.split(corpus["line"].to_numpy(), starts[1:]):
        np.testing.assert_array_equal(block, np.arange(1, 61))


def test_teams_speakers_and_turns(corpus):
    by_team = corpus.groupby("team")
    assert (by_team["condition"].nunique() == 1).all()
    assert by_team["condition"].first().value_counts().to_dict() == {"control": 6, "treatment": 6}
    by_speaker = corpus.groupby("speaker")
    assert len(by_speaker) == 48
    assert (by_speaker[["team", "experience"]].nunique() == 1).all().all()
    # Every speaker speaks in every conversation of their team.
    assert (by_speaker["conversation"].nunique() == 3).all()
    experience = by_speaker["experience"].first()
    assert experience.between(0, 20).all()
    np.testing.assert_allclose(experience, experience.round(1))
    # The turn always passes to another speaker.
    spk, conv = corpus["speaker"].to_numpy(), corpus["conversation"].to_numpy()
    assert not np.any((spk[1:] == spk[:-1]) & (conv[1:] == conv[:-1]))


def test_text_voices_the_codes_of_its_line(corpus):
    text = corpus["text"]
    assert (text.str.len() > 0).all() and (text.str.len() <= 100).all()
    for code in CODES:
        pattern = "|".join(re.escape(p) for p in datasets._PHRASES[code])
        np.testing.assert_array_equal(text.str.contains(pattern), corpus[code] == 1, err_msg=code)
    silent = corpus[CODES].sum(axis=1) == 0
    assert silent.any()
    assert text[silent].isin(datasets._FILLERS).all()
    assert not text[~silent].isin(datasets._FILLERS).any()


def test_longest_possible_text_is_under_100_characters():
    longest = " ".join(max(datasets._PHRASES[c], key=len) for c in CODES)
    assert len(longest) <= 100


# --- the planted structure ------------------------------------------------------------


def test_planted_pairs_differ_between_conditions(corpus):
    for a, b in LAST_CONDITION_PAIRS:
        rate = consecutive_pair_rate(corpus, a, b)
        assert rate["treatment"] > 1.5 * rate["control"], (a, b, rate.to_dict())
    for a, b in FIRST_CONDITION_PAIRS:
        rate = consecutive_pair_rate(corpus, a, b)
        assert rate["control"] > 1.5 * rate["treatment"], (a, b, rate.to_dict())


def test_no_effect_means_no_difference_between_conditions(large_null_corpus):
    for a, b in LAST_CONDITION_PAIRS + FIRST_CONDITION_PAIRS:
        rate = consecutive_pair_rate(large_null_corpus, a, b)
        assert abs(rate["treatment"] - rate["control"]) < 0.015, (a, b, rate.to_dict())
    means = large_null_corpus.groupby("condition")[CODES].mean()
    np.testing.assert_allclose(means.loc["treatment"], means.loc["control"], atol=0.03)
    experience = large_null_corpus.groupby("speaker")[["condition", "experience"]].first()
    by_condition = experience.groupby("condition")["experience"].mean()
    assert abs(by_condition["treatment"] - by_condition["control"]) < 1.0


def test_experience_partly_explains_the_difference():
    lean = speaker_lean(synthetic_corpus(n_teams=40, seed=3))
    by_condition = lean.groupby("condition")["experience"].mean()
    assert by_condition["treatment"] - by_condition["control"] > 3.0
    assert np.corrcoef(lean["experience"], lean["lean"])[0, 1] > 0.5
    # Within each condition, more experienced speakers still lean towards the last pairs.
    x = np.column_stack([np.ones(len(lean)), lean["condition"] == "treatment", lean["experience"]])
    coef, *_ = np.linalg.lstsq(x.astype(float), lean["lean"].to_numpy(), rcond=None)
    assert coef[1] > 0.1 and coef[2] > 0.008, coef


def test_middle_condition_lies_between_first_and_last():
    df = synthetic_corpus(n_teams=30, conditions=("a", "b", "c"), seed=2)
    teams = df.groupby("team")["condition"].first()
    assert teams.value_counts().to_dict() == {"a": 10, "b": 10, "c": 10}
    lean = speaker_lean(df).groupby("condition")[["lean", "experience"]].mean()
    assert lean["lean"].is_monotonic_increasing and lean["lean"].is_unique, lean
    assert lean["experience"].is_monotonic_increasing, lean
    for a, b in LAST_CONDITION_PAIRS:
        rate = consecutive_pair_rate(df, a, b)
        assert rate["a"] < rate["b"] < rate["c"], (a, b, rate.to_dict())
    for a, b in FIRST_CONDITION_PAIRS:
        rate = consecutive_pair_rate(df, a, b)
        # Beyond the middle, the last condition's pairs lift Claim and Plan on their own.
        assert rate["a"] > rate["b"], (a, b, rate.to_dict())


def test_means_rotation_separates_the_conditions(corpus):
    # Unit networks: co-occurrences within four lines, summed per speaker, scaled to length 1.
    parts = []
    for _, conv in corpus.groupby("conversation", sort=False):
        lines = np.ascontiguousarray(conv[CODES].to_numpy(float))
        parts.append(pd.DataFrame(zu_tav.accumulate_stanza(lines, window_back=3),
                                  index=conv["speaker"].to_numpy()))
    networks = pd.concat(parts).groupby(level=0).sum()
    points = networks.to_numpy()
    points = points / np.linalg.norm(points, axis=1, keepdims=True)
    condition = corpus.groupby("speaker")["condition"].first().loc[networks.index].to_numpy()
    treated = np.flatnonzero(condition == "treatment")
    control = np.flatnonzero(condition == "control")
    rotation = zu_tav.means_rotation(points, [(treated, control)])
    assert rotation["column_names"][0] == "MR1"
    mr1 = (points - points.mean(axis=0)) @ rotation["rotation"][:, 0]
    mr1 *= np.sign(mr1[treated].mean())
    assert mr1[treated].min() > mr1[control].max()


# --- arguments ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(n_teams=0), ValueError, "synthetic_corpus: n_teams must be at least 1, got 0"),
        (dict(speakers_per_team=-2), ValueError,
         "synthetic_corpus: speakers_per_team must be at least 1, got -2"),
        (dict(conversations_per_team=0), ValueError,
         "synthetic_corpus: conversations_per_team must be at least 1, got 0"),
        (dict(lines_per_conversation=0), ValueError,
         "synthetic_corpus: lines_per_conversation must be at least 1, got 0"),
        (dict(lines_per_conversation=3), ValueError,
         "synthetic_corpus: lines_per_conversation (3) must be at least speakers_per_team (4) "
         "so that every speaker speaks"),
        (dict(n_teams=2.5), TypeError, "synthetic_corpus: n_teams must be an int, not float"),
        (dict(lines_per_conversation=True), TypeError,
         "synthetic_corpus: lines_per_conversation must be an int, not bool"),
        (dict(conditions=("control",)), ValueError,
         "synthetic_corpus: conditions must name at least 2 conditions, got 1"),
        (dict(conditions="control"), TypeError,
         "synthetic_corpus: conditions must be a sequence of condition names, "
         "such as ('control', 'treatment')"),
        (dict(conditions=("a", "a")), ValueError, "synthetic_corpus: conditions must be distinct"),
        (dict(conditions=("a", 2)), TypeError,
         "synthetic_corpus: conditions must be non-empty strings"),
        (dict(conditions=("a", "")), ValueError,
         "synthetic_corpus: conditions must be non-empty strings"),
        (dict(effect=-0.5), ValueError,
         "synthetic_corpus: effect must be at least 0, got -0.5"),
        (dict(effect=float("nan")), ValueError,
         "synthetic_corpus: effect must be finite, got nan"),
        (dict(effect="strong"), TypeError, "synthetic_corpus: effect must be a number, not str"),
        (dict(seed=-1), ValueError, "synthetic_corpus: seed must be at least 0, got -1"),
        (dict(seed=None), TypeError, "synthetic_corpus: seed must be an int, not NoneType"),
        (dict(text="yes"), TypeError, "synthetic_corpus: text must be True or False, not str"),
    ],
)
def test_bad_arguments_are_refused(kwargs, error, message):
    with pytest.raises(error) as info:
        synthetic_corpus(**kwargs)
    assert str(info.value) == message


def test_smallest_corpus_and_numpy_integers():
    df = synthetic_corpus(n_teams=np.int64(1), speakers_per_team=1, conversations_per_team=1,
                          lines_per_conversation=1, seed=np.uint32(3))
    assert df.shape == (1, 13)
    assert df["speaker"].iloc[0] == "T01-S1" and df["conversation"].iloc[0] == "T01-C1"


def test_docstring_examples_run():
    result = doctest.testmod(datasets, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0


def test_default_corpus_is_unchanged_byte_for_byte():
    # The digest of the default corpus (and of a three-condition one) as they were before a
    # third condition could plant pairs of its own.
    import hashlib

    digests = [hashlib.sha256(frame.to_csv(index=False).encode()).hexdigest() for frame in
               (synthetic_corpus(),
                synthetic_corpus(seed=3, conditions=("a", "b", "c"), sessions=True))]
    assert digests == ["fa32f221e616c3867893764ab3c1cbfadddc2a75f3a852d4ffd70d3367f58374",
                       "8aa2fc9524bb81d94bf4879800a61faa8ef73a73703f942971abe1d0223ba15f"]


def test_a_third_condition_plants_pairs_of_its_own():
    from zu_tav.datasets import THIRD_CONDITION_PAIRS

    df = synthetic_corpus(n_teams=24, conditions=("control", "treatment", "other"),
                          third_pairs=True, seed=4, text=False)
    assert df.groupby("team")["condition"].first().value_counts().to_dict() == {
        "control": 8, "treatment": 8, "other": 8}
    for a, b in THIRD_CONDITION_PAIRS:
        rate = consecutive_pair_rate(df, a, b)
        # The third condition talks as the first does, but for its own pairs.
        assert rate["other"] > 2 * rate["control"] and rate["other"] > rate["treatment"], (
            a, b, rate.to_dict())
    for a, b in LAST_CONDITION_PAIRS:
        rate = consecutive_pair_rate(df, a, b)
        assert rate["treatment"] > 2 * rate["control"] and rate["treatment"] > rate["other"], (
            a, b, rate.to_dict())
    again = synthetic_corpus(n_teams=24, conditions=("control", "treatment", "other"),
                             third_pairs=True, seed=4, text=False)
    assert again.equals(df)
    with pytest.raises(ValueError, match="third_pairs needs exactly three conditions"):
        synthetic_corpus(third_pairs=True)
