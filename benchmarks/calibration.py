"""Calibration of the group comparisons by simulation: the level under the null and the power.

Run by hand:  .venv/bin/python benchmarks/calibration.py [--quick] [--jobs 2] [--seed 0]

For each design it simulates studies in which the groups do not differ (null)
and studies with a planted difference, runs the analysis that fits the design
through the public functions (``zu_tav.compare``, ``zu_tav.compare_connections``)
and, beside it, the naive analysis of the same data (the units as independent,
a test on an axis built from the groups, the raw difference without the
covariate), and prints per design and per test the rejection rate at alpha 0.05
under the null with its 95% Clopper-Pearson interval, and the power under the
planted effect.

Designs (every study is seeded by the design, the kind of study and its number):

- ``balanced``: 20 vs 20 speakers, each in a conversation of their own; the
  speakers lean towards their own codes. Planted: the first group uses codes
  c0 and c1 more.
- ``unequal``: 13 vs 39 units whose connection values spread three times wider
  in the small group, with equal means (unit-level values, fitted without
  normalising: coded lines cannot give unequal spreads with exactly equal
  means). The raw difference permuted is the naive analysis; Welch's t
  permuted keeps the level.
- ``paired``: 24 two-speaker calls, one speaker on each side, the call moving
  both; ``paired_by`` given. Naive: the sides as independent groups.
- ``clustered``: 12 teams of 4 (6 teams per condition) talking in one
  conversation each, teams differing from each other; ``cluster_by="team"``
  given. Naive: the 48 speakers as independent.
- ``means-rotation``: 10 vs 10 speakers on a means rotation of the compared
  groups; the valid test is the permutation test in the full space. Naive:
  Welch's t and Mann-Whitney on the axis.
- ``three-groups``: 3 x 12 speakers, each in a conversation of their own;
  ``compare(..., groups=[...])`` on SVD1 and SVD2. Planted: the third group
  uses codes c0 and c1 more. Valid: the omnibus permutation test in the full
  space, and "any pair rejected" among the Holm-corrected pairwise permutation
  tests (the family-wise rate). Naive: "any pair rejected" uncorrected.
- ``three-groups-clustered``: 15 teams of 4 (5 teams per group) as in
  ``clustered``; the omnibus test with ``cluster_by="team"``. Naive: the
  omnibus test over the 60 speakers as independent.
- ``covariate``: 30 speakers whose experience moves their talk and differs
  between the conditions; a generalized rotation of the condition adjusted for
  experience. The valid test permutes the residuals of the covariate model
  (Freedman-Lane) over all connections. Naive: the permutation test of the
  unadjusted difference in the full space.

A test marked valid is expected within [0.03, 0.07] at 1,000 null studies; a
design where one falls outside is rerun with 2,000 more (3,000 in all) before it
counts as a miss. Rows whose feature the installed package lacks are printed
as skipped. The full run takes about 4 minutes on 2 cores; ``--quick`` (200 null
and 100 planted studies, 199 permutations) a few minutes on one.
"""

from __future__ import annotations

import os

if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # one thread per worker, set before NumPy loads

import argparse  # noqa: E402
import dataclasses  # noqa: E402
import inspect  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from concurrent.futures import ProcessPoolExecutor  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy import stats  # noqa: E402

import zu_tav  # noqa: E402
from zu_tav.stats.linear import freedman_lane  # noqa: E402

ALPHA = 0.05
TARGET = (0.03, 0.07)
N_CODES = 5
CODES = [f"c{j}" for j in range(N_CODES)]
PLANTED = "c0 & c1"          # the connection the planted effects move
BASE_LOGIT = -1.2


# ---------------------------------------------------------------- features of the package


def _accepts(function, name: str) -> bool:
    try:
        return name in inspect.signature(function).parameters
    except (TypeError, ValueError):
        return False


def features() -> dict:
    """What the installed package offers, for the rows that need it."""
    return {"cluster_by": _accepts(zu_tav.compare, "cluster_by")
            and _accepts(zu_tav.compare_connections, "cluster_by")}


def _table(result) -> pd.DataFrame:
    """The table of a comparison: a result object's ``.table``, or the DataFrame itself."""
    return getattr(result, "table", result)


# ---------------------------------------------------------------- coded lines


def _coded_lines(rng, logits: np.ndarray, lines: int, conversation, speaker, extra: dict):
    """A coded-line table: each unit says ``lines`` lines, each code on a line with the
    probability of the unit's logit; the units of one conversation take turns."""
    n_units = len(logits)
    probability = 1.0 / (1.0 + np.exp(-logits))
    codes = (rng.random((n_units, lines, N_CODES)) < probability[:, None, :]).astype(np.int8)
    talk, _ = pd.factorize(pd.Series(list(conversation)))
    size = np.bincount(talk)
    turn = pd.Series(talk).groupby(talk).cumcount().to_numpy()   # the unit's turn in its talk
    offset = np.concatenate([[0], np.cumsum(size * lines)[:-1]])
    # Line t of unit u: after the earlier conversations, t rounds of turns, then u's turn.
    row = offset[talk][:, None] + np.arange(lines)[None, :] * size[talk][:, None] + turn[:, None]
    order = np.empty(n_units * lines, dtype=np.intp)
    order[row.ravel()] = np.arange(n_units * lines)
    unit = np.repeat(np.arange(n_units), lines)[order]
    table = pd.DataFrame(codes.reshape(-1, N_CODES)[order], columns=CODES)
    columns = {"conversation": np.asarray(conversation, dtype=object)[unit],
               "speaker": np.asarray(speaker, dtype=object)[unit]}
    columns.update({name: np.asarray(values)[unit] for name, values in extra.items()})
    return pd.concat([pd.DataFrame(columns), table], axis=1)


def _unit_logits(rng, n_units: int, spread: float) -> np.ndarray:
    return BASE_LOGIT + rng.normal(0.0, spread, size=(n_units, N_CODES))


def _model(table, units, rotation="svd"):
    acc = zu_tav.accumulate(table, units=units, conversation="conversation", codes=CODES,
                            window_back=3)
    return zu_tav.fit(acc, rotation=rotation)


# ---------------------------------------------------------------- the tests of a study


def _cell(result, column, row=0):
    value = _table(result)[column].iloc[row]
    return float(value)


def _welch_p(x, y) -> float:
    return float(stats.ttest_ind(x, y, equal_var=False).pvalue)


def _raw_permutation_p(x, y, permutations, rng) -> float:
    """The permutation test of the raw difference of means: the naive test of unequal groups."""
    both = np.concatenate([x, y])
    observed = abs(x.mean() - y.mean())
    draws = np.argsort(rng.random((permutations, len(both))), axis=1)[:, :len(x)]
    sums = both[draws].sum(axis=1)
    differences = sums / len(x) - (both.sum() - sums) / len(y)
    hits = np.sum(np.abs(differences) >= observed * (1 - 1e-9))
    return (hits + 1.0) / (permutations + 1.0)


def _groups(model, by, a, b):
    column = model.metadata[by] if by in model.metadata.columns \
        else pd.Series(model.points.index.get_level_values(by), index=model.points.index)
    return (column == a).to_numpy(), (column == b).to_numpy()


def study_balanced(rng, planted, permutations, seed, have):
    n = 20
    logits = _unit_logits(rng, 2 * n, 0.4)
    group = np.repeat(["a", "b"], n)
    if planted:
        logits[:n, :2] += 0.6
    speakers = [f"s{i}" for i in range(2 * n)]
    table = _coded_lines(rng, logits, 30, speakers, speakers, {"condition": group})
    model = _model(table, "speaker")
    axis = zu_tav.compare(model, "condition", "a", "b", axes="SVD1",
                          permutations=permutations, seed=seed)
    connections = zu_tav.compare_connections(model, "condition", "a", "b",
                                             permutations=permutations, seed=seed)
    in_a, in_b = _groups(model, "condition", "a", "b")
    weight = model.line_weights[PLANTED].to_numpy()
    return {"Welch t on SVD1": _cell(axis, "t_p"),
            "Mann-Whitney on SVD1": _cell(axis, "u_p"),
            "permutation on SVD1": _cell(axis, "permutation_p"),
            f"permutation on {PLANTED}": float(_table(connections).loc[PLANTED, "p_value"]),
            f"naive: Welch t on {PLANTED}": _welch_p(weight[in_a], weight[in_b])}


def _unit_level_model(values: pd.DataFrame, metadata: pd.DataFrame):
    """A model of given connection values per unit (no lines), fitted without normalising."""
    codes = pd.DataFrame(np.eye(N_CODES, dtype=int), columns=CODES)
    codes.insert(0, "conversation", 0)
    codes.insert(1, "speaker", "x")
    template = zu_tav.accumulate(codes, units="speaker", conversation="conversation",
                                 codes=CODES, window_back=2)
    counts = pd.DataFrame(values.to_numpy(), index=metadata.index,
                          columns=template.connection_counts.columns)
    acc = dataclasses.replace(template, connection_counts=counts, metadata=metadata, lines=None)
    return zu_tav.fit(acc, normalize=False)


def study_unequal(rng, planted, permutations, seed, have):
    n_a, n_b = 13, 39
    n_connections = N_CODES * (N_CODES - 1) // 2
    spread = np.repeat([3.0, 1.0], [n_a, n_b])[:, None]
    values = 10.0 + spread * rng.normal(size=(n_a + n_b, n_connections))
    if planted:
        values[:n_a, 0] += 2.5
    index = pd.Index([f"u{i}" for i in range(n_a + n_b)], name="speaker")
    metadata = pd.DataFrame({"condition": np.repeat(["a", "b"], [n_a, n_b])}, index=index)
    model = _unit_level_model(pd.DataFrame(values), metadata)
    connections = _table(zu_tav.compare_connections(model, "condition", "a", "b",
                                                    permutations=permutations, seed=seed))
    axis = zu_tav.compare(model, "condition", "a", "b", axes="SVD1")
    label = connections.index[0]
    x, y = values[:n_a, 0], values[n_a:, 0]
    # compare_connections permutes Welch's t, so unequal spreads keep the level.
    return {f"permutation of Welch t on {label}": float(connections.loc[label, "p_value"]),
            "Welch t on SVD1": _cell(axis, "t_p"),
            f"naive: raw difference permuted ({label})": _raw_permutation_p(
                x, y, permutations, np.random.default_rng(seed)),
            f"Welch t on {label} (by hand)": _welch_p(x, y)}


def study_paired(rng, planted, permutations, seed, have):
    n_pairs = 24
    call = rng.normal(0.0, 0.6, size=(n_pairs, N_CODES))
    logits = BASE_LOGIT + np.repeat(call, 2, axis=0) + rng.normal(0.0, 0.3, (2 * n_pairs, N_CODES))
    side = np.tile(["A", "B"], n_pairs)
    if planted:
        logits[side == "A", :2] += 0.4
    pair = np.repeat([f"p{i}" for i in range(n_pairs)], 2)
    unit = [f"{p}{s}" for p, s in zip(pair, side)]
    table = _coded_lines(rng, logits, 30, unit, side, {"pair": pair})
    model = _model(table, ["pair", "speaker"])
    axis = zu_tav.compare(model, "speaker", "A", "B", axes="SVD1", paired_by="pair",
                          permutations=permutations, seed=seed)
    connections = zu_tav.compare_connections(model, "speaker", "A", "B", paired_by="pair",
                                             permutations=permutations, seed=seed)
    in_a, in_b = _groups(model, "speaker", "A", "B")
    weight = model.line_weights[PLANTED].to_numpy()
    return {"paired t on SVD1": _cell(axis, "paired_t_p"),
            "Wilcoxon on SVD1": _cell(axis, "wilcoxon_p"),
            "sign flips on SVD1": _cell(axis, "permutation_p"),
            f"sign flips on {PLANTED}": float(_table(connections).loc[PLANTED, "p_value"]),
            f"naive: unpaired Welch t on {PLANTED}": _welch_p(weight[in_a], weight[in_b])}


def study_clustered(rng, planted, permutations, seed, have):
    n_teams, size = 12, 4
    team = np.repeat(np.arange(n_teams), size)
    condition = np.where(team < n_teams // 2, "a", "b")
    logits = (BASE_LOGIT + rng.normal(0.0, 0.5, (n_teams, N_CODES))[team]
              + rng.normal(0.0, 0.3, (n_teams * size, N_CODES)))
    if planted:
        logits[condition == "a", :2] += 0.5
    talk = [f"t{t}" for t in team]
    speaker = [f"t{t}s{i}" for t, i in zip(team, np.tile(np.arange(size), n_teams))]
    table = _coded_lines(rng, logits, 20, talk, speaker, {"condition": condition, "team": talk})
    model = _model(table, "speaker")
    out = {}
    if have["cluster_by"]:
        axis = zu_tav.compare(model, "condition", "a", "b", axes="SVD1", cluster_by="team",
                              permutations=permutations, seed=seed)
        connections = zu_tav.compare_connections(model, "condition", "a", "b", cluster_by="team",
                                                 permutations=permutations, seed=seed)
        out.update({"Welch t on SVD1 (cluster_by)": _cell(axis, "t_p"),
                    "permutation on SVD1 (cluster_by)": _cell(axis, "permutation_p"),
                    f"permutation on {PLANTED} (cluster_by)":
                        float(_table(connections).loc[PLANTED, "p_value"])})
    weight = model.line_weights[PLANTED]
    teams = model.metadata["team"]
    means = weight.groupby(teams).mean()
    team_condition = model.metadata["condition"].groupby(teams).first()
    out[f"Welch t on team means of {PLANTED} (by hand)"] = _welch_p(
        means[team_condition == "a"].to_numpy(), means[team_condition == "b"].to_numpy())
    naive = _table(zu_tav.compare_connections(model, "condition", "a", "b",
                                              permutations=permutations, seed=seed))
    in_a, in_b = _groups(model, "condition", "a", "b")
    out[f"naive: speakers permuted on {PLANTED}"] = float(naive.loc[PLANTED, "p_value"])
    out[f"naive: Welch t over speakers on {PLANTED}"] = _welch_p(weight.to_numpy()[in_a],
                                                                 weight.to_numpy()[in_b])
    return out


def study_means_rotation(rng, planted, permutations, seed, have):
    n = 10
    logits = _unit_logits(rng, 2 * n, 0.4)
    group = np.repeat(["a", "b"], n)
    if planted:
        logits[:n, :2] += 0.6
    speakers = [f"s{i}" for i in range(2 * n)]
    table = _coded_lines(rng, logits, 30, speakers, speakers, {"condition": group})
    model = _model(table, "speaker", zu_tav.MeansRotation("condition", "a", "b"))
    axis = _table(zu_tav.compare(model, "condition", "a", "b", axes="MR1",
                                 permutations=permutations, seed=seed))
    in_a, in_b = _groups(model, "condition", "a", "b")
    points = model.points["MR1"].to_numpy()
    return {f"permutation on MR1 ({axis['permutation_test'].iloc[0]})":
                float(axis["permutation_p"].iloc[0]),
            "naive: Welch t on MR1": _welch_p(points[in_a], points[in_b]),
            "naive: Mann-Whitney on MR1": float(stats.mannwhitneyu(
                points[in_a], points[in_b], alternative="two-sided").pvalue)}


def study_covariate(rng, planted, permutations, seed, have):
    n = 15
    group = np.repeat(["a", "b"], n)
    experience = rng.normal(np.repeat([1.0, 0.0], n), 1.0)
    logits = _unit_logits(rng, 2 * n, 0.3)
    logits[:, :2] += 0.6 * experience[:, None]      # experience, not the condition, moves c0, c1
    if planted:
        logits[:n, 2:4] += 0.6
    speakers = [f"s{i}" for i in range(2 * n)]
    table = _coded_lines(rng, logits, 30, speakers, speakers,
                         {"condition": group, "experience": experience})
    model = _model(table, "speaker",
                   zu_tav.GeneralizedRotation("condition", covariates=["experience"]))
    axis = _table(zu_tav.compare(model, "condition", "a", "b", axes=0,
                                 permutations=permutations, seed=seed))
    in_a, in_b = _groups(model, "condition", "a", "b")
    weight = model.line_weights[PLANTED].to_numpy()
    adjusted = freedman_lane(model.line_weights.to_numpy(), in_a.astype(float),
                             model.metadata["experience"].to_numpy(),
                             permutations=permutations, seed=seed)
    return {"Freedman-Lane over all connections": adjusted.p_joint,
            f"compare's permutation on GMR1 ({axis['permutation_test'].iloc[0]})":
                float(axis["permutation_p"].iloc[0]),
            f"naive: Welch t on {PLANTED}, unadjusted": _welch_p(weight[in_a], weight[in_b])}


def study_movement(rng, planted, permutations, seed, have):
    """Units speaking in two sessions, each in conversations of their own; planted: the second
    session moves towards the first two codes. The change test flips the sign of each unit's
    change; the naive rows treat the unit-segments as independent groups."""
    from zu_tav.stats.trajectories import change

    n_units = 20
    own = rng.normal(0.0, 0.4, size=(n_units, N_CODES))
    logits = BASE_LOGIT + np.repeat(own, 2, axis=0) + rng.normal(0.0, 0.2, (2 * n_units, N_CODES))
    session = np.tile([1, 2], n_units)
    if planted:
        logits[session == 2, :2] += 0.5
    speaker = np.repeat([f"s{i}" for i in range(n_units)], 2)
    talk = [f"{s}-{k}" for s, k in zip(speaker, session)]
    table = _coded_lines(rng, logits, 30, talk, speaker, {"session": session})
    acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=CODES,
                            window_back=3, time="session")
    model = zu_tav.fit(acc)
    moved = change(model, axes=[0], permutations=permutations, seed=seed)
    points = model.points["SVD1"]
    first = points.xs(1, level="segment").to_numpy()
    last = points.xs(2, level="segment").to_numpy()
    return {"sign flips of the units' changes on SVD1": float(moved.loc[0, "p_value"]),
            "naive: the sessions as independent groups, Welch t on SVD1": _welch_p(last, first)}


def study_three_groups(rng, planted, permutations, seed, have):
    """Three groups of 12 speakers, each in a conversation of their own; planted: the third
    group uses codes c0 and c1 more. The pairs are tested on SVD1 and SVD2 (6 tests); "any
    pair" is the smallest p of the family, so its rejection rate is the family-wise rate."""
    n = 12
    logits = _unit_logits(rng, 3 * n, 0.4)
    group = np.repeat(["a", "b", "c"], n)
    if planted:
        logits[2 * n:, :2] += 0.6
    speakers = [f"s{i}" for i in range(3 * n)]
    table = _coded_lines(rng, logits, 30, speakers, speakers, {"condition": group})
    model = _model(table, "speaker")
    result = zu_tav.compare(model, "condition", groups=["a", "b", "c"], axes=["SVD1", "SVD2"],
                            permutations=permutations, seed=seed)
    pairs = result.pairwise
    return {"omnibus permutation in the full space": result.omnibus.p_value,
            "any pair, Holm-corrected permutation on SVD1, SVD2":
                float(pairs["p_adjusted"].min()),
            "naive: any pair, uncorrected permutation on SVD1, SVD2":
                float(pairs["permutation_p"].min())}


def study_three_groups_clustered(rng, planted, permutations, seed, have):
    """Three groups of 5 teams of 4 speakers, each team in one conversation, teams differing
    from each other; planted: the third group's teams use c0 and c1 more. Naive: the omnibus
    test over the 60 speakers as independent."""
    n_teams, size = 15, 4
    team = np.repeat(np.arange(n_teams), size)
    condition = np.array(["a", "b", "c"])[team % 3]
    logits = (BASE_LOGIT + rng.normal(0.0, 0.5, (n_teams, N_CODES))[team]
              + rng.normal(0.0, 0.3, (n_teams * size, N_CODES)))
    if planted:
        logits[condition == "c", :2] += 0.5
    talk = [f"t{t}" for t in team]
    speaker = [f"t{t}s{i}" for t, i in zip(team, np.tile(np.arange(size), n_teams))]
    table = _coded_lines(rng, logits, 20, talk, speaker, {"condition": condition, "team": talk})
    model = _model(table, "speaker")
    clustered = zu_tav.compare(model, "condition", groups=["a", "b", "c"], axes="SVD1",
                               cluster_by="team", permutations=permutations, seed=seed)
    naive = zu_tav.compare(model, "condition", groups=["a", "b", "c"], axes="SVD1",
                           permutations=permutations, seed=seed)
    return {"omnibus permutation in the full space (cluster_by)": clustered.omnibus.p_value,
            "naive: omnibus over the speakers as independent": naive.omnibus.p_value}


#: design -> (study function, the tests expected to keep the level, what the naive rows are)
DESIGNS = {
    "balanced": study_balanced,
    "unequal": study_unequal,
    "paired": study_paired,
    "clustered": study_clustered,
    "means-rotation": study_means_rotation,
    "covariate": study_covariate,
    "movement": study_movement,
    "three-groups": study_three_groups,
    "three-groups-clustered": study_three_groups_clustered,
}


def valid(design: str, test: str) -> bool:
    """Whether a test is one that must keep the level on its design."""
    if test.startswith("naive") or "needs " in test:
        return False
    if design == "covariate":
        # compare's own test of the generalized axis is valid once it is the adjusted one.
        return test.startswith("Freedman-Lane") or "adjusted full space" in test
    return True


def invalid(design: str, test: str) -> bool:
    """Whether a naive test is one that the design makes reject far too often (the suite's own
    check that it tells valid from invalid tests)."""
    return test.startswith("naive") and design in ("unequal", "clustered", "means-rotation",
                                                   "covariate", "three-groups",
                                                   "three-groups-clustered")


#: Per design, a test of the design beside a naive test that is valid there too: the design's
#: power must be within 5 points of it (or above it).
POWER_PAIRS = {
    "balanced": (f"permutation on {PLANTED}", f"naive: Welch t on {PLANTED}"),
    "paired": (f"sign flips on {PLANTED}", f"naive: unpaired Welch t on {PLANTED}"),
}


# ---------------------------------------------------------------- running


def _run_one(args):
    design, planted, index, permutations, base_seed, have = args
    rng = np.random.default_rng([base_seed, list(DESIGNS).index(design), int(planted), index])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with np.errstate(all="ignore"):
            return DESIGNS[design](rng, planted, permutations, index, have)


def run_design(design: str, planted: bool, studies: int, *, permutations: int = 999,
               seed: int = 0, first: int = 0, jobs: int = 1, progress=None) -> pd.DataFrame:
    """The p values of ``studies`` studies of a design, one row per study, one column per test."""
    have = features()
    work = [(design, planted, first + i, permutations, seed, have) for i in range(studies)]
    rows = []
    if jobs > 1:
        with ProcessPoolExecutor(max_workers=jobs) as pool:
            for row in pool.map(_run_one, work, chunksize=max(1, studies // (8 * jobs))):
                rows.append(row)
                if progress is not None:
                    progress.update(1)
    else:
        for item in work:
            rows.append(_run_one(item))
            if progress is not None:
                progress.update(1)
    return pd.DataFrame(rows)


def clopper_pearson(hits: int, n: int, level: float = 0.95):
    interval = stats.binomtest(int(hits), int(n)).proportion_ci(confidence_level=level)
    return interval.low, interval.high


def summarize(design: str, null: pd.DataFrame, power: pd.DataFrame, skipped=(), *,
              quick: bool = False) -> pd.DataFrame:
    """One row per test. A valid test is "ok" when its null rate lies within the target
    (quick: when the rate's 95% interval reaches into the target, as few studies allow)."""
    rows = []
    for test in null.columns:
        p = null[test].to_numpy(dtype=float)
        studied = int(np.isfinite(p).sum())
        hits = int(np.sum(p <= ALPHA))
        low, high = clopper_pearson(hits, studied) if studied else (np.nan, np.nan)
        rate = hits / studied if studied else np.nan
        is_valid = valid(design, test)
        if quick:
            within = low <= TARGET[1] and high >= TARGET[0]
        else:
            within = TARGET[0] <= rate <= TARGET[1]
        status = ("ok" if within else "MISS") if is_valid else "naive"
        if "needs " in test:
            status = "naive until " + test.split("needs ")[1].rstrip(")")
        planted = power[test].to_numpy(dtype=float) if test in power else np.array([])
        rows.append({"design": design, "test": test, "valid": is_valid, "null studies": studied,
                     "rejections": hits, "null rate": rate, "ci low": low, "ci high": high,
                     "power": float(np.mean(planted[np.isfinite(planted)] <= ALPHA))
                     if np.isfinite(planted).any() else np.nan,
                     "status": status})
    for test in skipped:
        rows.append({"design": design, "test": test, "valid": True, "status": "skipped"})
    return pd.DataFrame(rows)


def skipped_rows(design: str, have: dict) -> list:
    if design == "clustered" and not have["cluster_by"]:
        return ["cluster_by tests (skipped: needs cluster_by)"]
    return []


def print_table(summary: pd.DataFrame, file=sys.stdout) -> None:
    for design, rows in summary.groupby("design", sort=False):
        print(f"\n{design}", file=file)
        for _, row in rows.iterrows():
            if row["status"] == "skipped":
                print(f"  {row['test']}", file=file)
                continue
            print(f"  {row['test']:<58} null {row['null rate']:.3f} "
                  f"[{row['ci low']:.3f}, {row['ci high']:.3f}] of {int(row['null studies']):>4}"
                  f"   power {row['power']:.3f}   {row['status']}", file=file)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="200 null and 100 planted studies a design, 199 permutations")
    parser.add_argument("--jobs", type=int, default=2, help="worker processes (default 2)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the studies (default 0)")
    parser.add_argument("--designs", default=",".join(DESIGNS),
                        help="comma-separated designs (default all)")
    parser.add_argument("--csv", help="also write the summary to this CSV file")
    args = parser.parse_args(argv)
    from tqdm import tqdm

    null_n, power_n, permutations = (200, 100, 199) if args.quick else (1000, 500, 999)
    designs = [d for d in args.designs.split(",") if d]
    unknown = [d for d in designs if d not in DESIGNS]
    if unknown:
        parser.error(f"--designs: unknown design(s) {', '.join(unknown)}; choose from "
                     + ", ".join(DESIGNS))
    have = features()
    start = time.perf_counter()
    summaries = []
    with tqdm(total=len(designs) * (null_n + power_n), unit="study", mininterval=1.0) as progress:
        for design in designs:
            progress.set_description(design)
            null = run_design(design, False, null_n, permutations=permutations, seed=args.seed,
                              jobs=args.jobs, progress=progress)
            power = run_design(design, True, power_n, permutations=permutations, seed=args.seed,
                               jobs=args.jobs, progress=progress)
            summary = summarize(design, null, power, skipped_rows(design, have), quick=args.quick)
            if not args.quick and (summary["status"] == "MISS").any():
                # A rate outside the target at 1,000 studies is rerun with 3,000 before it counts.
                progress.total += 2 * null_n
                more = run_design(design, False, 2 * null_n, permutations=permutations,
                                  seed=args.seed, first=null_n, jobs=args.jobs,
                                  progress=progress)
                summary = summarize(design, pd.concat([null, more], ignore_index=True), power,
                                    skipped_rows(design, have))
            summaries.append(summary)
    summary = pd.concat(summaries, ignore_index=True)
    print(f"\nRejection rate at alpha {ALPHA} under the null (95% Clopper-Pearson interval) "
          f"and power under the planted effect; {permutations} permutations a study; "
          f"valid tests must lie within [{TARGET[0]}, {TARGET[1]}]:")
    print_table(summary)
    for design, (test, naive) in POWER_PAIRS.items():
        rows = summary[summary["design"] == design].set_index("test")
        if test in rows.index and naive in rows.index:
            gap = rows.loc[test, "power"] - rows.loc[naive, "power"]
            print(f"power, {design}: {test} {rows.loc[test, 'power']:.3f} against {naive} "
                  f"{rows.loc[naive, 'power']:.3f} ({gap:+.3f}: "
                  + ("within 5 points or above" if gap >= -0.05 else "MORE THAN 5 POINTS BELOW") + ")")
    misses = summary[summary["status"] == "MISS"]
    print(f"\n{len(misses)} valid test(s) outside the target; "
          f"{(summary['status'] == 'skipped').sum()} row(s) skipped; "
          f"{time.perf_counter() - start:.0f} s")
    if args.csv:
        summary.to_csv(args.csv, index=False)
    return 1 if len(misses) else 0


if __name__ == "__main__":
    sys.exit(main())
