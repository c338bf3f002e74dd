"""Positions on an axis, or a connection's weight, regressed on what describes the units.

:func:`regress` reads a formula (``"MR1 ~ experience + C(condition)"``), fits it by
least squares over the model's units, and tests every term by permutation with the
other terms' effect kept (the Freedman-Lane test of :mod:`zu_tav.stats.linear`): a
term is reported as going with the outcome only when it adds to what the other
terms explain.
"""

from __future__ import annotations

import warnings
from typing import Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd

from zu_tav.stats.distributions import t_quantile
from zu_tav.stats.linear import RANK_TOLERANCE, freedman_lane
from zu_tav.method.selection import metadata_column
from zu_tav._validation import check_int, check_probability
from zu_tav.stats.design import DesignWarning
from zu_tav.stats.results import ResultSummary

__all__ = ["regress", "RegressionResult"]

_COLUMNS = ["coefficient", "low", "high", "se", "t", "p_perm"]


class RegressionResult:
    """A formula fitted by least squares, each term tested by permutation: see :func:`regress`.

    Attributes
    ----------
    table : pandas.DataFrame
        One row per column of the design (``Intercept``, ``experience``,
        ``C(condition)[T.treatment]``, ...): ``coefficient``; ``low`` and ``high``,
        its t interval at ``conf_level``; ``se``, its standard error; ``t``; and
        ``p_perm``, the two-sided Freedman-Lane permutation p value of the term
        with every other term's effect kept (NaN for the intercept, and for a
        term whose variable the outcome axis was built from).
    formula : str
        The formula as given.
    outcome : str
        Its left side: an axis label or a connection.
    r2 : float
        The share of the outcome's variance the terms explain (over the rows
        fitted: units, or clusters' means with ``cluster_by``).
    n : int
        The rows fitted: units with every variable known, or their clusters.
    n_units : int
        The units with every variable known.
    df_residual : int
        The residual degrees of freedom.
    conf_level : float
    permutations, seed : int
    cluster_by : list or None
        The columns whose values make the clusters, None without clusters.
    notes : tuple of str
        What a reader must know: units left out for a missing value, terms left
        untested.
    warnings : tuple of str
        The messages of the :class:`~zu_tav.DesignWarning` the call gave: a
        metadata column at whose level a categorical variable looks assigned
        (give it as ``cluster_by``), or one that pairs the units.
    """

    def __init__(self, *, table, formula, outcome, r2, n, n_units, df_residual, conf_level,
                 permutations, seed, cluster_by, notes, warned=()):
        self.table = table
        self.formula = formula
        self.outcome = outcome
        self.r2 = r2
        self.n = n
        self.n_units = n_units
        self.df_residual = df_residual
        self.conf_level = conf_level
        self.permutations = permutations
        self.seed = seed
        self.cluster_by = cluster_by
        self.notes = tuple(notes)
        self.warnings = tuple(warned)

    def _lines(self) -> list:
        rows = (f"{self.n} clusters of {self.n_units} units (by {', '.join(map(str, self.cluster_by))}"
                ", each cluster's mean outcome one row, clusters permuted whole)"
                if self.cluster_by else f"{self.n} units")
        return [
            f"formula: {self.formula}",
            f"rows: {rows}; residual degrees of freedom {self.df_residual}",
            f"R²: {self.r2:.4g}",
            f"intervals: t at {self.conf_level:g}",
            f"p_perm: Freedman-Lane, {self.permutations:,} permutations of the residuals of the "
            f"other terms' fit (seed {self.seed})",
        ]

    def summary(self) -> ResultSummary:
        """The result as text or HTML: ``print(result.summary())``.

        Returns
        -------
        ResultSummary
        """
        return ResultSummary("Regression on the units", self._lines(), self.table,
                             [f"warning: {w}" for w in self.warnings] + list(self.notes))

    def _repr_html_(self) -> str:
        return self.summary().as_html()

    def __repr__(self) -> str:
        return (f"RegressionResult({self.formula!r}, {self.n} rows, {len(self.table)} terms, "
                f"permutations={self.permutations})")


def _formula_library():
    try:
        import formulaic
    except ImportError as error:  # pragma: no cover - a dependency of the package
        raise ImportError("regress: reading formulas needs the formulaic package "
                          "(pip install formulaic)") from error
    return formulaic


def _outcome(model, name: str, formula: str) -> pd.Series:
    """The left side's values: an axis's points or a connection's line weights."""
    if name in model.axes:
        values = model.points[name]
    elif name in model.line_weights.columns:
        values = model.line_weights[name]
    else:
        raise ValueError(
            f"regress: the left side of {formula!r}, {name!r}, is neither an axis nor a "
            f"connection of the model; its axes are {model.axes[:4]}..., its connections "
            f"{list(model.line_weights.columns[:4])}... (quote names with spaces or '&' in "
            "backticks: `Claim & Evidence`)")
    if name in model.metadata.columns:
        raise ValueError(f"regress: {name!r} in {formula!r} is both a metadata column and "
                         f"{'an axis' if name in model.axes else 'a connection'}; rename the "
                         "metadata column")
    return values


def _built_from_columns(model, outcome: str) -> set:
    """The metadata columns the outcome axis was built from (testing them on it is circular)."""
    if outcome not in model.axes:
        return set()
    position = model.axes.index(outcome)
    rotation = model.settings.get("rotation")
    if hasattr(rotation, "contrasts"):
        contrasts = rotation.contrasts()
        return {contrasts[position][0]} if position < len(contrasts) else set()
    targets = [getattr(rotation, "target", None), getattr(rotation, "second_target", None)]
    if position < 2 and targets[position] is not None:
        return {targets[position]}
    return set()


def _cluster_labels(model, cluster_by, op: str):
    if cluster_by is None:
        return None, None
    names = list(cluster_by) if isinstance(cluster_by, (list, tuple)) else [cluster_by]
    if not names:
        raise ValueError(f"{op}: cluster_by names no column; give a column or None")
    columns = [metadata_column(model.metadata, name, op).to_numpy(dtype=object) for name in names]
    labels = np.empty(len(model.metadata), dtype=object)
    for i in range(len(labels)):
        values = tuple(column[i] for column in columns)
        labels[i] = None if any(pd.isna(v) for v in values) else (
            values[0] if len(values) == 1 else values)
    return names, labels


def regress(model, formula: str, *, permutations: int = 10_000, seed: int = 0,
            cluster_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
            conf_level: float = 0.95) -> RegressionResult:
    """Regress an axis's points, or a connection's weight, on metadata columns.

    The formula's left side is an axis label (``"MR1"``, ``"SVD2"``) or a
    connection (its line weights; names with spaces or ``&`` quoted in backticks:
    ``"`Claim & Evidence` ~ experience"``); the right side names metadata columns,
    in the formula language of the ``formulaic`` package (``C(condition)`` for a
    categorical column, ``a:b`` and ``a*b`` for interactions, an intercept always
    included unless ``- 1``). The fit is ordinary least squares over the units
    with every variable known (with ``fit(..., fit_units=...)``, the projected
    units too: every unit with a point).

    Each term's ``p_perm`` is its Freedman-Lane permutation test: the outcome is
    fitted on every other term, the residuals of that fit are permuted and added
    back, and the term's t refitted, so that the other terms' effect is kept and
    only the term's own is lost. A categorical column of k values gives k - 1
    terms, each tested with the others kept. A term whose variable the outcome
    axis was built from (a means axis's groups, a generalized axis's target) is
    not tested: the axis was placed to follow it.

    Parameters
    ----------
    model : Model
        From :func:`zu_tav.fit`.
    formula : str
        ``"outcome ~ terms"``.
    permutations : int, default 10_000
        Permutations of each term's test (>= 1).
    seed : int, default 0
        Seeds the permutations (>= 0).
    cluster_by : metadata column or list of columns, optional
        The level at which the variables were assigned (teams, classes): the
        regression is run on the clusters' mean outcomes, each cluster one row,
        and the permutations move whole clusters. Every right-side variable must
        be constant within each cluster.
    conf_level : float, default 0.95
        The confidence level of the coefficients' intervals.

    Returns
    -------
    RegressionResult

    Raises
    ------
    TypeError
        A formula that is not a string.
    ValueError
        A formula without ``~`` or with more than one outcome, a column that is
        neither a metadata column nor (on the left) an axis or connection
        (named, with the formula), terms that are collinear, too few rows for
        a residual degree of freedom, a right-side variable that varies within
        a cluster.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc)
    >>> result = zu_tav.regress(model, "SVD1 ~ experience + C(condition)", permutations=199)
    >>> list(result.table.index)
    ['Intercept', 'experience', 'C(condition)[T.treatment]']
    >>> list(result.table.columns)
    ['coefficient', 'low', 'high', 'se', 't', 'p_perm']
    >>> 0 <= result.r2 <= 1
    True
    """
    op = "regress"
    permutations, seed, conf_level = _checked_arguments(formula, permutations, seed, conf_level,
                                                        op)
    formulaic = _formula_library()
    outcome, right = _formula_variables(formulaic, formula, op)
    y_values = _outcome(model, outcome, formula)
    _check_right_side(model, formula, right, op)
    cluster_names, clusters = _cluster_labels(model, cluster_by, op)
    x_frame, rows, x, y, names = _model_matrix(formulaic, model.metadata, formula, outcome,
                                               y_values, right, op)
    n_units = len(model.metadata)
    notes = []
    if len(rows) < n_units:
        notes.append(f"{n_units - len(rows)} of {n_units} units left out: a variable of "
                     "the formula is missing for them")
    unit_clusters = None
    fitted_y, fitted_x = y, x
    if clusters is not None:
        unit_clusters = clusters[rows]
        fitted_y, fitted_x = _cluster_means(unit_clusters, cluster_names, x, y, names, formula,
                                            op)
    intercepts = [j for j, name in enumerate(names) if name == "Intercept"]
    fit = _least_squares(fitted_x, fitted_y, names, intercepts, formula, conf_level, op)
    p_perm, circular, untested = _term_tests(model, outcome, right, x_frame, names, intercepts,
                                             x, y, unit_clusters, permutations, seed)
    if untested:
        notes.append(f"{outcome} was built from {', '.join(map(repr, sorted(circular, key=str)))}: "
                     f"{', '.join(untested)} not tested (the axis was placed to follow it)")
    warned = _design_warnings(model, formula, right, rows, cluster_by, op)
    coefficient, half = fit["coefficient"], fit["half"]
    table = pd.DataFrame({"coefficient": coefficient, "low": coefficient - half,
                          "high": coefficient + half, "se": fit["se"], "t": fit["t"],
                          "p_perm": p_perm},
                         index=pd.Index(names, name="term"))[_COLUMNS]
    return RegressionResult(
        table=table, formula=formula, outcome=outcome, r2=fit["r2"], n=int(fit["n"]),
        n_units=int(len(rows)), df_residual=int(fit["df"]), conf_level=conf_level,
        permutations=permutations, seed=seed, cluster_by=cluster_names, notes=notes,
        warned=warned)


def _checked_arguments(formula, permutations, seed, conf_level, op: str) -> tuple:
    """The permutations, seed and level checked, and a formula with one '~' between its sides."""
    if not isinstance(formula, str):
        raise TypeError(f"{op}: formula must be a string such as 'MR1 ~ experience', not "
                        f"{type(formula).__name__}")
    permutations = check_int(permutations, "permutations", op, low=1)
    seed = check_int(seed, "seed", op, low=0)
    conf_level = check_probability(conf_level, "conf_level", op)
    if formula.count("~") != 1:
        raise ValueError(f"{op}: the formula {formula!r} must have one '~' between the outcome "
                         "and the terms, as in 'MR1 ~ experience'")
    return permutations, seed, conf_level


def _formula_variables(formulaic, formula: str, op: str) -> tuple:
    """The formula's outcome (its one left-side variable) and its right side's variables."""
    try:
        parsed = formulaic.Formula(formula)
        left = sorted(parsed.lhs.required_variables)
        right = sorted(parsed.rhs.required_variables, key=str)
    except Exception as error:  # the formula library's own parse errors
        raise ValueError(f"{op}: the formula {formula!r} cannot be read: {error}") from None
    if len(left) != 1:
        raise ValueError(f"{op}: the left side of {formula!r} must be one axis or connection, "
                         f"got {', '.join(map(repr, left)) or 'none'}")
    return left[0], right


def _check_right_side(model, formula: str, right: list, op: str) -> None:
    """Refuse a right-side variable that is not a metadata column, naming what it is."""
    metadata = model.metadata
    for name in right:
        if name not in metadata.columns:
            what = ("an axis or connection, which the right side does not take"
                    if name in model.axes or name in model.line_weights.columns
                    else "not a metadata column")
            raise ValueError(f"{op}: {name!r} in {formula!r} is {what}; the metadata has "
                             + (", ".join(map(repr, metadata.columns)) or "no columns"))


def _model_matrix(formulaic, metadata, formula: str, outcome: str, y_values: pd.Series,
                  right: list, op: str) -> tuple:
    """The formula evaluated on the units: its design frame, the rows of the units with every
    variable known, the design matrix, the outcome and the design columns' names."""
    data = metadata[right].reset_index(drop=True)
    data[outcome] = y_values.to_numpy(dtype=np.float64)
    try:
        y_frame, x_frame = formulaic.model_matrix(formula, data)
    except Exception as error:
        raise ValueError(f"{op}: the formula {formula!r} cannot be evaluated on the metadata: "
                         f"{error}") from None
    rows = np.asarray(x_frame.index, dtype=np.intp)
    x = np.asarray(x_frame, dtype=np.float64)
    y = np.asarray(y_frame, dtype=np.float64)[:, 0]
    names = [str(c) for c in x_frame.columns]
    infinite = np.flatnonzero(~np.isfinite(x).all(axis=0))
    if infinite.size:
        raise ValueError(f"{op}: {names[infinite[0]]} of {formula!r} holds an infinite value; "
                         "leave those units out or give them a finite value")
    return x_frame, rows, x, y, names


def _cluster_means(unit_clusters, cluster_names, x, y, names, formula: str, op: str) -> tuple:
    """The clusters' mean outcomes and design rows; every design column must be constant
    within each cluster, since the clusters are permuted whole."""
    if any(c is None for c in unit_clusters):
        raise ValueError(f"{op}: a unit has no value of cluster_by "
                         f"{', '.join(map(repr, cluster_names))}; leave it out or give it one")
    codes, labels = pd.factorize(pd.Series(unit_clusters, dtype=object))
    frame = pd.DataFrame(np.column_stack([y, x]))
    means = frame.groupby(codes).mean().to_numpy()
    spread = np.abs(x - means[codes, 1:])
    varies = np.argwhere(spread > 1e-12 * np.maximum(np.abs(x), 1.0))
    if len(varies):
        unit, column = varies[0]
        raise ValueError(
            f"{op}: {names[column]} of {formula!r} varies within the cluster "
            f"{labels[codes[unit]]!r} of cluster_by; clusters are permuted whole, which "
            "keeps the test valid only for variables constant within each cluster (give "
            "cluster-level variables, or regress without cluster_by)")
    return means[:, 0], means[:, 1:]


def _least_squares(x, y, names, intercepts, formula: str, conf_level: float, op: str) -> dict:
    """The ordinary least squares fit of ``y`` on ``x``: the coefficients, their standard errors,
    t and half interval widths, R², the rows and the residual degrees of freedom. A design
    without an intercept, with collinear columns or no residual degree of freedom is refused."""
    n, p = x.shape
    if not intercepts:
        # Both of the permutation test's fits have an intercept: so must the formula's.
        raise ValueError(f"{op}: the formula {formula!r} has no intercept; the permutation "
                         "tests fit one, so remove '- 1' or '+ 0'")
    singular = np.linalg.svd(x, compute_uv=False)
    if singular.min(initial=np.inf) <= RANK_TOLERANCE * max(singular.max(initial=0.0), 1.0) \
            or n <= p:
        if n <= p:
            raise ValueError(f"{op}: {n} rows leave no residual degree of freedom for the "
                             f"{p} terms of {formula!r}")
        raise ValueError(f"{op}: the terms of {formula!r} are collinear over the rows fitted "
                         f"({', '.join(names)}): one is a combination of the others")
    coefficient, *_ = np.linalg.lstsq(x, y, rcond=None)
    residual = y - x @ coefficient
    df = n - p
    rss = float(residual @ residual)
    covariance = np.linalg.inv(x.T @ x) * rss / df
    se = np.sqrt(np.diag(covariance))
    with np.errstate(divide="ignore", invalid="ignore"):
        t = coefficient / se
    half = t_quantile(0.5 + conf_level / 2, df) * se
    centred = y - y.mean()
    total = float(centred @ centred)
    r2 = 1.0 - rss / total if total > 0 else float("nan")
    return {"coefficient": coefficient, "se": se, "t": t, "half": half, "r2": r2, "n": n,
            "df": df}


def _term_tests(model, outcome: str, right: list, x_frame, names, intercepts, x, y,
                unit_clusters, permutations: int, seed: int) -> tuple:
    """Each term's Freedman-Lane p value with every other term kept (NaN for the intercept and
    for the terms whose variable the outcome axis was built from), the variables it was built
    from, and the terms left untested."""
    p = x.shape[1]
    # Which design columns each term made, and the variables it reads.
    design = x_frame.model_spec
    term_of = {j: term for term, columns in design.term_indices.items() for j in columns}
    term_variables = getattr(design, "term_variables", {})
    circular = _built_from_columns(model, outcome) & set(right)
    p_perm = np.full(p, np.nan)
    untested = []
    for j in range(p):
        if j in intercepts:
            continue
        if circular & set(term_variables.get(term_of.get(j), ())):
            untested.append(names[j])
            continue
        others = [k for k in range(p) if k != j and k not in intercepts]
        test = freedman_lane(y, x[:, j], x[:, others] if others else None,
                             permutations=permutations, seed=seed, clusters=unit_clusters)
        p_perm[j] = test.p_value[0]
    return p_perm, circular, untested


def _design_warnings(model, formula: str, right: list, rows: np.ndarray, cluster_by,
                     op: str) -> list:
    """Warn of clusters or pairs the metadata shows for a categorical variable of the formula.

    Units of one team share more than their condition: a condition assigned to whole teams
    and tested over units finds the teams' differences.
    """
    from zu_tav.stats.design import design_warnings

    metadata = model.metadata.iloc[rows]
    accumulation = getattr(model, "accumulation", None)
    unit_columns = getattr(accumulation, "units", ()) or ()
    compact = formula.replace(" ", "")
    found = []
    for name in right:
        column = metadata[name]
        numeric = pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column)
        if numeric and f"C({name}" not in compact:
            continue
        labels = [None if pd.isna(v) else v for v in column.to_numpy(dtype=object)]
        for message in design_warnings(metadata, labels, by=name, unit_columns=unit_columns,
                                       cluster_by=cluster_by):
            if f"{op}: {message}" not in found:
                found.append(f"{op}: {message}")
    for message in found:
        warnings.warn(message, DesignWarning, stacklevel=3)
    return found
