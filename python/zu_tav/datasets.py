"""A seeded synthetic corpus of coded discourse with a known, planted structure.

The corpus is for tests, demonstrations and benchmarks: its conditions differ in which codes
co-occur in neighbouring lines, by an amount the caller sets, so an analysis can be checked
against what was put in.
"""

from functools import lru_cache

import numpy as np
import pandas as pd

from zu_tav._validation import check_bool, check_int, check_real

__all__ = ["CODES", "FIRST_CONDITION_PAIRS", "LAST_CONDITION_PAIRS", "THIRD_CONDITION_PAIRS",
           "synthetic_corpus"]

#: The code columns of the synthetic corpus, in column order.
CODES = ["Data", "Claim", "Evidence", "Question", "Plan", "Reflection"]

#: Pairs that co-occur in neighbouring lines more often in the first condition ("control").
FIRST_CONDITION_PAIRS = [("Data", "Question"), ("Claim", "Plan")]

#: Pairs that co-occur in neighbouring lines more often in the last condition ("treatment").
LAST_CONDITION_PAIRS = [("Claim", "Evidence"), ("Plan", "Reflection")]

#: Pairs planted in a third condition of its own (``third_pairs=True``): in neither set above.
THIRD_CONDITION_PAIRS = [("Evidence", "Question"), ("Data", "Reflection")]

# Log-odds of a code on a line that follows no planted partner: a probability of about 0.15.
_BASE_LOGIT = -1.7
# Log-odds added at effect 1 when a partner was on the line before.
_PAIR_BOOST = 1.5
# Share of a code's presence that carries on to the next line's memory: the line two back still
# counts half, three back a quarter, so the structure shows in windows of two to four lines. The
# memory counts at most 1, so that pairs cannot feed each other up to a code on every line.
_MEMORY_DECAY = 0.5
# Spread of the speakers' own leaning towards some codes, in log-odds.
_SPEAKER_CODE_SD = 0.3
# Spread of the speakers' own leaning towards the last condition's pairs.
_SPEAKER_LEAN_SD = 0.1
# Experience, in years: mean in the first condition, gap to the last at effect >= 1, spread.
_EXPERIENCE_MEAN = 7.0
_EXPERIENCE_GAP = 5.0
_EXPERIENCE_SD = 3.5
_EXPERIENCE_MAX = 20.0
# Leaning towards the last condition's pairs per year of experience above ten years.
_EXPERIENCE_LEAN = 0.04

# Short utterances per code; every phrase is at most 15 characters, so a line with all six codes
# still reads in under 100.
_PHRASES = {
    "Data": ["It reads 3.2.", "Flow is at 40.", "Temp is 80 C.", "We got 12 runs."],
    "Claim": ["So it leaks.", "It must rise.", "I think so.", "That's the pump."],
    "Evidence": ["See the log.", "The chart shows.", "Run 4 had it.", "Both gauges say."],
    "Question": ["Why is that?", "How much?", "Is that right?", "What changed?"],
    "Plan": ["Let's retest.", "Next, the valve.", "I'll log it.", "We check at 5."],
    "Reflection": ["We rushed that.", "That was off.", "We missed it.", "I was wrong."],
}
_FILLERS = ["Okay.", "Right, go on.", "Mm-hm.", "Sure.", "Go ahead."]
_N_PHRASES = 4  # phrases per code


def _check_conditions(conditions):
    if isinstance(conditions, str) or not hasattr(conditions, "__iter__"):
        raise TypeError("synthetic_corpus: conditions must be a sequence of condition names, "
                        "such as ('control', 'treatment')")
    conditions = list(conditions)
    if len(conditions) < 2:
        raise ValueError(f"synthetic_corpus: conditions must name at least 2 conditions, "
                         f"got {len(conditions)}")
    if not all(isinstance(c, str) for c in conditions):
        raise TypeError("synthetic_corpus: conditions must be non-empty strings")
    if not all(conditions):
        raise ValueError("synthetic_corpus: conditions must be non-empty strings")
    if len(set(conditions)) != len(conditions):
        raise ValueError("synthetic_corpus: conditions must be distinct")
    return conditions


def _pair_matrix(pairs):
    """Symmetric 0/1 matrix over CODES with a one for each pair."""
    m = np.zeros((len(CODES), len(CODES)))
    for a, b in pairs:
        i, j = CODES.index(a), CODES.index(b)
        m[i, j] = m[j, i] = 1.0
    return m


def _labels(prefix, n, min_width=1):
    width = max(min_width, len(str(n)))
    return [f"{prefix}{i:0{width}d}" for i in range(1, n + 1)]


@lru_cache(maxsize=1)
def _text_table():
    """Utterances for every combination of codes and phrase choices.

    Entry ``sum_k (1 + phrase_k) * 5**k`` over the codes k on the line holds the utterance, where
    ``phrase_k`` picks one of the code's phrases; entry 0 stays empty (a line with no code
    gets a filler instead).
    """
    n_codes, base = len(CODES), _N_PHRASES + 1
    table = np.empty(base**n_codes, dtype=object)
    digits = np.indices((base,) * n_codes).reshape(n_codes, -1)[::-1]  # digit k is code k
    for key in range(base**n_codes):
        parts = [_PHRASES[CODES[k]][digits[k, key] - 1] for k in range(n_codes) if digits[k, key]]
        table[key] = " ".join(parts)
    return table


def synthetic_corpus(n_teams=12, speakers_per_team=4, conversations_per_team=3,
                     lines_per_conversation=60, conditions=("control", "treatment"),
                     effect=1.0, seed=0, text=True, drift=0.0, sessions=False,
                     third_pairs=False):
    """Make a seeded table of coded discourse with a planted difference between conditions.

    Teams of speakers hold conversations; each line of talk is one row with a 0/1 column per code
    of :data:`CODES`. Teams are assigned to ``conditions`` round-robin, so the conditions are
    balanced. Every speaker of a team speaks in each of the team's conversations: the first
    ``speakers_per_team`` lines go round the team in a random order, then the turn passes at
    random to another speaker of the team.

    Planted structure. The codes of a line are drawn independently given the recent lines of its
    conversation: each code has log-odds about -1.7 (a rate of about 0.15), raised for each of
    its planted partners by ``1.5 * effect`` times the partner's recent presence (1 on the line
    before, 0.5 two lines back, 0.25 three back, ..., counted up to 1). Which partners count
    depends on how far the speaker leans towards the last condition:

    - the first condition ("control") plants :data:`FIRST_CONDITION_PAIRS`, Data with Question
      and Claim with Plan;
    - the last condition ("treatment") plants :data:`LAST_CONDITION_PAIRS`, Claim with Evidence
      and Plan with Reflection;
    - middle conditions lie evenly in between, weighting both sets.

    So at ``effect=1`` Claim and Evidence meet in consecutive lines two to three times as often
    in the last condition as in the first, and Data and Question the other way round. The
    pairs go both ways (a Claim makes Evidence on the next line likelier and vice versa).
    Speakers vary: each has their own rate for every code and their own small leaning.

    The covariate ``experience`` (years, 0 to 20, one decimal, constant per speaker) partly
    explains the difference: it averages about 7 years in the first condition and
    ``5 * min(effect, 1)`` years more in the last, and within every condition each year above
    ten moves a speaker's leaning 0.04 of the way towards the last condition's pairs.

    With ``effect=0`` the conditions do not differ at all: no pairs are planted and experience
    has the same distribution everywhere.

    Parameters
    ----------
    n_teams : int, default 12
        Number of teams. The teams take the conditions in turn: T01 the first, T02 the second,
        and so on, starting again after the last.
    speakers_per_team : int, default 4
        Speakers in each team; at most ``lines_per_conversation``, so all of them speak.
    conversations_per_team : int, default 3
        Conversations held by each team.
    lines_per_conversation : int, default 60
        Lines in each conversation.
    conditions : sequence of str, default ("control", "treatment")
        At least two distinct condition names. The planted contrast is between the first and
        the last.
    effect : float, default 1.0
        Strength of the planted difference, at least 0.
    seed : int, default 0
        Seed of :func:`numpy.random.default_rng`; the same arguments give the same table.
    text : bool, default True
        Whether to add the ``text`` column. Leaving it out changes nothing else in the table.
    drift : float, default 0.0
        Change over time: in a team's k-th conversation (from 0) every speaker leans
        ``drift * k / (conversations_per_team - 1)`` further towards the last condition's
        pairs (their boost rises by 1.5 times that, the first condition's falls by as much),
        so that with ``drift > 0`` the units move from one pattern towards the other over
        their conversations. At 0 the table is the same as without it.
    sessions : bool, default False
        Add a column ``session``: the conversation's number within its team (1, 2, ...),
        which orders the conversations as segments (``accumulate(..., time="session")``).
    third_pairs : bool, default False
        With exactly three conditions, such as ``("control", "treatment", "other")``: the
        first two are the first and the last condition of a two-condition corpus (the
        first's and the last's pairs), and the third talks as the first does (its
        experience drawn alike) and, beside that, plants :data:`THIRD_CONDITION_PAIRS`,
        Evidence with Question and Data with Reflection, raised by ``1.5 * effect`` times
        the partner's recent presence. So the third condition differs from the first only
        in its own pairs. Without it a third condition lies between the first and the last.

    Returns
    -------
    pandas.DataFrame
        One row per line, sorted by conversation and line, with the columns ``team`` ("T01"),
        ``conversation`` ("T01-C2", unique in the corpus), ``line`` (1-based within the
        conversation), ``speaker`` ("T01-S3", unique in the corpus), ``condition``,
        ``experience`` (float), one int64 0/1 column per code of :data:`CODES`, and ``text``
        (a short utterance that voices the codes of the line, or a filler such as "Okay." on a
        line without codes).

    Raises
    ------
    TypeError
        If a count or the seed is not an int, ``effect`` not a number, ``text`` not a bool, or
        ``conditions`` not a sequence of strings.
    ValueError
        If a count is below 1, there are fewer speakers' turns than speakers, the conditions are
        fewer than two, empty or not distinct names, ``effect`` is negative or not finite, or
        ``third_pairs`` is given with other than three conditions.

    Examples
    --------
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> df = synthetic_corpus(seed=1)
    >>> df.shape
    (2160, 13)
    >>> list(df.columns[:6])
    ['team', 'conversation', 'line', 'speaker', 'condition', 'experience']
    >>> list(df.columns[6:12]) == CODES
    True
    >>> df.groupby("condition").speaker.nunique()
    condition
    control      24
    treatment    24
    Name: speaker, dtype: int64
    """
    (n_teams, n_speakers, n_conv_team, n_lines, conditions, effect, seed, text, drift, sessions,
     third_pairs) = _checked(n_teams, speakers_per_team, conversations_per_team,
                             lines_per_conversation, conditions, effect, seed, text, drift,
                             sessions, third_pairs)
    rng = np.random.default_rng(int(seed))
    n_codes = len(CODES)
    n_conv = n_teams * n_conv_team

    # Teams and speakers. w is how far a team's condition lies towards the last condition.
    team_cond = np.arange(n_teams) % len(conditions)
    team_w = team_cond / (len(conditions) - 1)
    if third_pairs:
        # The second condition is the last pattern; the third talks as the first, plus its own.
        team_w = np.array([0.0, 1.0, 0.0])[team_cond]
    spk_team = np.repeat(np.arange(n_teams), n_speakers)
    spk_w = team_w[spk_team]
    gap = _EXPERIENCE_GAP * min(effect, 1.0)
    experience = rng.normal(_EXPERIENCE_MEAN + gap * spk_w, _EXPERIENCE_SD)
    experience = np.round(np.clip(experience, 0.0, _EXPERIENCE_MAX), 1)
    lean = (spk_w + _EXPERIENCE_LEAN * (experience - 10.0)
            + rng.normal(0.0, _SPEAKER_LEAN_SD, spk_team.size))
    spk_base = _BASE_LOGIT + rng.normal(0.0, _SPEAKER_CODE_SD, (spk_team.size, n_codes))
    boost_last = effect * _PAIR_BOOST * lean
    boost_first = effect * _PAIR_BOOST * (1.0 - lean)

    # Turns, as (line, conversation): an opening round in random order, then the turn moves on
    # by 1..n_speakers-1 places so nobody speaks twice in a row.
    turn = _turns(rng, n_conv, n_speakers, n_lines)
    conv_team = np.repeat(np.arange(n_teams), n_conv_team)
    speaker = conv_team * n_speakers + turn  # global speaker index per (line, conversation)

    # Codes, line by line across all conversations at once. A code is present when its uniform
    # draw lies below its probability, i.e. when the draw's log-odds lie below the line's log-odds.
    with np.errstate(divide="ignore"):
        u = rng.random((n_lines, n_conv, n_codes))
        draw_logit = np.log(u) - np.log1p(-u)
    del u
    planted = [_pair_matrix(LAST_CONDITION_PAIRS), _pair_matrix(FIRST_CONDITION_PAIRS)]
    if third_pairs:
        planted.append(_pair_matrix(THIRD_CONDITION_PAIRS))
    pairs = np.hstack(planted)
    boost_third = effect * _PAIR_BOOST * (team_cond[spk_team] == 2)
    codes = np.empty((n_lines, n_conv, n_codes), dtype=bool)
    memory = np.zeros((n_conv, n_codes))
    # How far along its team's conversations each conversation lies, 0 to 1 (for the drift).
    along = (np.arange(n_conv) % n_conv_team) / max(n_conv_team - 1, 1)
    moved = _PAIR_BOOST * drift * along
    for t in range(n_lines):
        s = speaker[t]
        logit = spk_base[s]
        if t > 0:
            memory *= _MEMORY_DECAY
            memory += codes[t - 1]
            partner = np.minimum(memory, 1.0) @ pairs
            logit = (logit + (boost_last[s] + moved)[:, None] * partner[:, :n_codes]
                     + (boost_first[s] - moved)[:, None] * partner[:, n_codes:2 * n_codes])
            if third_pairs:
                logit = logit + boost_third[s][:, None] * partner[:, 2 * n_codes:]
        np.less(draw_logit[t], logit, out=codes[t])
    del draw_logit

    # Rows in conversation order.
    codes = codes.transpose(1, 0, 2).reshape(-1, n_codes)
    speaker = speaker.T.reshape(-1)
    row_conv = np.repeat(np.arange(n_conv), n_lines)
    row_team = conv_team[row_conv]

    team_names, conv_names, spk_names = _names(n_teams, n_conv_team, n_speakers)
    cond_names = np.array(conditions, dtype=object)

    columns = {
        "team": team_names[row_team],
        "conversation": conv_names[row_conv],
        "line": np.tile(np.arange(1, n_lines + 1, dtype=np.int64), n_conv),
        "speaker": spk_names[speaker],
        "condition": cond_names[team_cond[row_team]],
        "experience": experience[speaker],
    }
    if sessions:
        columns["session"] = (row_conv % n_conv_team + 1).astype(np.int64)
    for k, name in enumerate(CODES):
        columns[name] = codes[:, k].astype(np.int64)
    if text:
        columns["text"] = _texts(codes, rng)
    return pd.DataFrame(columns)


def _checked(n_teams, speakers_per_team, conversations_per_team, lines_per_conversation,
             conditions, effect, seed, text, drift, sessions, third_pairs) -> tuple:
    """:func:`synthetic_corpus`'s arguments, checked, in its order."""
    op = "synthetic_corpus"
    n_teams = check_int(n_teams, "n_teams", op, low=1)
    n_speakers = check_int(speakers_per_team, "speakers_per_team", op, low=1)
    n_conv_team = check_int(conversations_per_team, "conversations_per_team", op, low=1)
    n_lines = check_int(lines_per_conversation, "lines_per_conversation", op, low=1)
    if n_speakers > n_lines:
        raise ValueError(f"synthetic_corpus: lines_per_conversation ({n_lines}) must be at least "
                         f"speakers_per_team ({n_speakers}) so that every speaker speaks")
    conditions = _check_conditions(conditions)
    effect = check_real(effect, "effect", op, low=0.0)
    seed = check_int(seed, "seed", op, low=0)
    text = check_bool(text, "text", op)
    drift = check_real(drift, "drift", op)
    sessions = check_bool(sessions, "sessions", op)
    third_pairs = check_bool(third_pairs, "third_pairs", op)
    if third_pairs and len(conditions) != 3:
        raise ValueError(f"synthetic_corpus: third_pairs needs exactly three conditions, got "
                         f"{len(conditions)}; give conditions=('control', 'treatment', 'other')")

    return (n_teams, n_speakers, n_conv_team, n_lines, conditions, effect, seed, text, drift,
            sessions, third_pairs)


def _turns(rng: np.random.Generator, n_conv: int, n_speakers: int, n_lines: int) -> np.ndarray:
    """Who speaks each line, as (line, conversation) positions within the team: an opening
    round in random order, then the turn moves on by 1..n_speakers-1 places so nobody
    speaks twice in a row."""
    opening = np.argsort(rng.random((n_conv, n_speakers)), axis=1).T
    steps = rng.integers(1, max(n_speakers, 2), size=(n_lines - n_speakers, n_conv))
    rest = (opening[-1] + np.cumsum(steps, axis=0)) % n_speakers
    return np.concatenate([opening, rest])


def _names(n_teams: int, n_conv_team: int, n_speakers: int):
    """The labels of the teams, of their conversations and of their speakers."""
    team_names = np.array(_labels("T", n_teams, min_width=2), dtype=object)
    conv_names = np.array([f"{team}-{c}" for team in team_names
                           for c in _labels("C", n_conv_team)], dtype=object)
    spk_names = np.array([f"{team}-{s}" for team in team_names
                          for s in _labels("S", n_speakers)], dtype=object)
    return team_names, conv_names, spk_names


def _texts(codes, rng):
    """One utterance per line that voices its codes; drawn last so it leaves the codes alone."""
    n, n_codes = codes.shape
    base = _N_PHRASES + 1
    phrase = rng.integers(0, _N_PHRASES, size=(n, n_codes))
    key = ((phrase + 1) * codes) @ (base ** np.arange(n_codes))
    filler = rng.integers(0, len(_FILLERS), size=n)
    table = np.concatenate([_text_table(), np.array(_FILLERS, dtype=object)])
    return table[np.where(key == 0, base**n_codes + filler, key)]
