"""Fitting the network model: :func:`fit`, from an accumulation to a :class:`~zu_tav.Model`.

:func:`fit` takes an :class:`~zu_tav.method.accumulation.Accumulation` through the
method's standard steps, each a kernel call: line weights, centring, the rotation, the
points, the node positions and the kernels' fit statistics. The rotation is any object
of the :class:`~zu_tav.method.rotations.Rotation` protocol, or a registered name. With
``fit_units`` the space is fitted on some units and the others are projected into it.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Mapping
from dataclasses import replace
from types import SimpleNamespace
from typing import Any, Union

import numpy as np
import pandas as pd

from zu_tav import _libtav
from zu_tav._threads import sized_by_units
from zu_tav._validation import INT32_MAX, check_bool, check_int, check_probability
from zu_tav.method.accumulation import Accumulation
from zu_tav.method.fit_quality import FIT_RESAMPLES
from zu_tav.method.model import Model, weigh_lines
from zu_tav.method.rotations import GeneralizedRotation, Rotation, SVDRotation, check_rotation
from zu_tav.method.rotations.axes import svd_signs
from zu_tav.method.selection import unit_mask, values_of

__all__ = ["fit", "model_of_points", "THIN_UNIT_LINES", "ORTHOGONALITY_TOLERANCE", "BLOCK_ROWS",
           "column_means", "centred_svd_rotation", "project_rows", "column_variances",
           "variance_shares"]

#: Units with fewer lines than this are counted in :attr:`Model.warnings`.
THIN_UNIT_LINES = 5
#: A rotation whose axes depart from orthonormal by more than this is reported.
ORTHOGONALITY_TOLERANCE = 1e-8
#: Rows of the unit table a fit's row-wise steps (projection, variances) take at a time.
BLOCK_ROWS = 65536


def _note(notes: list, sentence: str, stacklevel: int = 3) -> None:
    """Record a finding of the fit on the model and issue it as a warning, once."""
    notes.append(sentence)
    warnings.warn(f"fit: {sentence}", RuntimeWarning, stacklevel=stacklevel)


@sized_by_units
def fit(
    accumulation: Accumulation,
    *,
    rotation: Union[str, Rotation] = "svd",
    normalize: bool = True,
    center: bool = True,
    conf_level: float = 0.95,
    fit_resamples: int = FIT_RESAMPLES,
    fit_seed: int = 0,
    fit_units: Any = None,
) -> Model:
    """Fit the network model of an accumulation.

    The steps, each the method's standard:

    1. ``line_weights``: each unit's connection counts divided by their Euclidean
       norm (when ``normalize``; a unit without connections keeps zeros).
    2. The line weights centred by their column means (when ``center``) and
       rotated: ``"svd"`` (the SVD rotation), :class:`MeansRotation`,
       :class:`GeneralizedRotation` or :class:`NamedAxes`. With more connections
       than units the SVD rotation comes from the thin decomposition and keeps
       only the axes up to the centred line weights' rank (at most units - 1),
       so its time and memory grow with units x connections; the other
       rotations build a full connections x connections rotation, whose memory
       grows with the square of the connections (a size that cannot fit is a
       ``MemoryError`` naming the step).
    3. A deterministic sign for every axis: a means axis points from group ``b``
       toward group ``a`` (``a``'s mean minus ``b``'s is positive on it), a generalized axis toward larger target values, an SVD
       axis so that its largest-magnitude loading is positive (near-ties, within a
       relative 1e-9, go to the first connection in column order).
    4. ``points``: the centred line weights times the rotation.
    5. ``nodes`` and ``centroids``: node positions fitted to the points over every
       axis (the directed form for ordered networks); the centroids, a table of the
       units' size, are computed when first read (see :attr:`Model.centroids`).
    6. ``variance``: the points' variance along each axis as a share of the
       centred line weights' total variance.
    7. ``fit_quality``: per axis, the Pearson and Spearman correlations between
       the points' and the centroids' pairwise differences, over unit pairs in
       both orders with bootstrap intervals (computed when first read, so the fit
       does not wait for them), beside the kernels' own values (see
       :attr:`Model.fit_quality`; :attr:`Model.kernel_fit`, also computed when first
       read).

    Parameters
    ----------
    accumulation : Accumulation
        From :func:`zu_tav.accumulate`.
    rotation : "svd", SVDRotation, MeansRotation, GeneralizedRotation or NamedAxes, default "svd"
        How the space of the line weights is turned into axes: ``"svd"`` (or
        :class:`SVDRotation`) for the principal axes, in order of the variance
        they carry; :class:`MeansRotation` for axes through the means of two
        groups of units; :class:`GeneralizedRotation` for the direction a
        metadata column explains once covariates are accounted for;
        :class:`NamedAxes` for axes given by the analyst. Every one completes
        its axes with SVD axes of what remains, to as many as the connections.
    normalize : bool, default True
        Divide each unit's counts by their Euclidean norm, so that units who
        speak more or less weigh alike and only the mix of their connections
        counts. False keeps the counts as they are.
    center : bool, default True
        Subtract the line weights' column means before the rotation, so that
        the points are centred at 0 and the axes describe differences between
        units. False rotates the line weights as they are (the column means
        are then zeros).
    conf_level : float, default 0.95
        The confidence level of the fit's intervals.
    fit_resamples : int, default :data:`FIT_RESAMPLES`
        Resamples of the bootstrap over units behind the intervals of
        ``fit_quality``'s ``r`` and ``rho``; at least 1.
    fit_seed : int, default 0
        The seed of that bootstrap (and of its pair sample above
        :data:`EXACT_SPEARMAN_PAIRS` pairs); at least 0.
    fit_units : boolean Series, mapping or list of unit labels, optional
        The units the space is fitted on: a boolean Series indexed like the
        units (True: fitted), a selection ``{column: value or values}`` of the
        units whose metadata match every entry (``{"meeting_type": ["Bmr",
        "Bro"]}``), or a list of unit labels. The column means, the rotation
        (and the groups or targets it is built from), the node positions, the
        variance and the fit quality come from these units alone, exactly as a
        fit of an accumulation holding only them; every other unit is
        projected into that space (its line weights centred by the fitted
        means and rotated, as :meth:`Model.project` does), its point set in
        :attr:`Model.points` beside the fitted ones and marked in
        :attr:`Model.projected`. A generalized rotation's ``subset`` then
        gives positions among all the accumulation's units, every one of them
        a fitted unit. None (the default) fits every unit.

    Returns
    -------
    Model

    Raises
    ------
    TypeError
        An argument of the wrong type: ``accumulation`` not an Accumulation,
        ``rotation`` not one of the choices, ``normalize`` or ``center`` not a
        bool, ``conf_level`` not a number, ``fit_resamples`` or ``fit_seed`` not
        an int.
    ValueError
        An unknown rotation name, ``conf_level`` outside (0, 1), ``fit_resamples``
        below 1 or ``fit_seed`` below 0, an accumulation
        without connection columns or in which no unit has any connection, a
        metadata column or group value that does not occur, groups whose means
        coincide, a generalized rotation whose target does not vary over the
        units it is fitted on (or whose subset reaches past the units, or whose
        ``k_folds`` exceeds them), named axes that do not fit, a ``fit_units``
        that chooses no unit or too few for two axes (3 units; 2 without
        centring), or whose units have no connection.
    MemoryError
        A step whose peak does not fit in the memory the process can use, named in
        the message (for example a full rotation of very many connections).

    Warns
    -----
    RuntimeWarning
        Once for each kind of finding also recorded in :attr:`Model.warnings`:
        units without any connection, units with fewer than 5 lines, codes
        without weight, a singular system
        for the node positions, and axes that depart from orthonormal by more
        than 1e-8 (the generalized rotation's second axis in general does),
        with the angle.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> table = synthetic_corpus(seed=1)
    >>> acc = zu_tav.accumulate(table, units="speaker", conversation="conversation",
    ...                         codes=CODES, window_back=3)
    >>> model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    >>> model.axes[:3]
    ['MR1', 'SVD2', 'SVD3']
    >>> means = model.points.groupby(model.metadata["condition"])["MR1"].mean()
    >>> bool(means["treatment"] > 0 > means["control"])
    True

    The space of the control speakers, the treatment speakers placed in it:

    >>> control = zu_tav.fit(acc, fit_units={"condition": "control"})
    >>> int(control.projected.sum()), len(control.points)
    (24, 48)
    """
    if not isinstance(accumulation, Accumulation):
        raise TypeError(f"fit: accumulation must be an Accumulation from zu_tav.accumulate, not "
                        f"{type(accumulation).__name__}")
    choice = check_rotation(rotation)
    normalize = check_bool(normalize, "normalize", "fit")
    center = check_bool(center, "center", "fit")
    options = {
        "normalize": normalize, "center": center,
        "conf_level": check_probability(conf_level, "conf_level", "fit"),
        "fit_resamples": check_int(fit_resamples, "fit_resamples", "fit", low=1, high=INT32_MAX),
        "fit_seed": check_int(fit_seed, "fit_seed", "fit", low=0),
    }
    if fit_units is not None:
        chosen = _fit_unit_mask(accumulation, fit_units, center)
        if not chosen.all():
            return _fit_and_project(accumulation, chosen, fit_units, choice, rotation, **options)
    counts_frame = accumulation.connection_counts
    labels = list(counts_frame.columns)
    counts = counts_frame.to_numpy(dtype=np.float64)
    _refuse_unfittable(accumulation, counts)
    notes: list = []
    findings, silent = _data_findings(accumulation, counts)
    for sentence in findings:
        _note(notes, sentence)
    lw = weigh_lines(counts, normalize)
    means = column_means(lw, center)
    if type(choice) is SVDRotation and lw.shape[0] > lw.shape[1]:
        # The plain SVD rotation of a tall table: from the line weights as they lie,
        # without a centred copy.
        r, eigenvalues, axis_names = centred_svd_rotation(lw, means)
    else:
        centred = lw - means
        r, eigenvalues, axis_names = choice.compute(centred, accumulation.metadata, labels)
        del centred
    points = project_rows(lw, means, r)
    departure, finding = _orthogonality(r, axis_names)
    if finding:
        _note(notes, finding)
    positions = _node_positions(accumulation.ordered, lw, points, notes, bool(silent))
    axes_index = pd.Index(axis_names, name="axis")
    # The centroids (a unit table) are computed when first read, from these nodes.
    return _model(
        accumulation, lw, means, r, eigenvalues, points, positions["nodes"], None,
        axes_index,
        variance=variance_shares(lw, points),
        rotation_orthogonality=departure,
        warnings=notes,
        settings={"rotation": rotation, "normalize": bool(normalize), "center": bool(center),
                  "conf_level": options["conf_level"],
                  "fit_resamples": options["fit_resamples"], "fit_seed": options["fit_seed"],
                  "fit_units": _kept_selection(fit_units)},
    )


def _refuse_unfittable(accumulation: Accumulation, counts: np.ndarray) -> None:
    """Refuse an accumulation with too few units, no connection columns or only empty networks."""
    n_units, n_connections = counts.shape
    if n_units < 2:
        raise ValueError(f"fit: a model needs at least 2 units, the accumulation has {n_units}")
    if n_connections == 0:
        raise ValueError(f"fit: the accumulation has no connection columns: a network needs at "
                         f"least 2 codes{'' if accumulation.ordered else ' (or ordered=True)'}, "
                         f"it has {len(accumulation.codes)}")
    if not counts.any(axis=1).any():
        one_line = accumulation.window_back == 1 and accumulation.window_forward == 0
        raise ValueError(
            f"fit: no unit has any connection: all {n_units} networks are empty, so there is "
            "nothing to place. "
            + ("A window of one line pairs a line only with itself (window_back=1); try "
               "window_back=2 or more." if one_line else
               "No two codes occur together within a window; check the code columns, or try "
               "a longer window_back.")
        )


def _silent_codes(accumulation: Accumulation, counts: np.ndarray) -> list:
    """The codes that no connection of any unit touches, by name."""
    touched = np.zeros(len(accumulation.codes))
    source, target = (np.asarray(k, dtype=np.int64) for k in accumulation.key)
    column_weight = counts.any(axis=0).astype(np.float64)  # no copy of the table
    np.add.at(touched, source, column_weight)
    np.add.at(touched, target, column_weight)
    return [str(code) for code, w in zip(accumulation.codes, touched) if w == 0]


def _data_findings(accumulation: Accumulation, counts: np.ndarray):
    """What a reader of the fit should know of its data (empty networks, thin units, silent
    codes), and the silent codes."""
    n_units = counts.shape[0]
    found = []
    empty = ~counts.any(axis=1)
    if empty.any():
        found.append(f"{int(empty.sum())} of {n_units} units have no connection (empty "
                     "networks); their points all sit at the place of an empty network")
    line_counts = accumulation.line_counts
    if line_counts is not None:
        thin = int((line_counts.to_numpy() < THIN_UNIT_LINES).sum())
        if thin:
            found.append(f"{thin} of {n_units} units have fewer than {THIN_UNIT_LINES} lines; "
                         "each weighs in the model as much as any other unit (accumulate with "
                         "min_lines= to leave such units out)")
    silent = _silent_codes(accumulation, counts)
    if silent:
        found.append(f"{len(silent)} of {len(accumulation.codes)} codes "
                     f"{'has' if len(silent) == 1 else 'have'} no weight in any unit "
                     f"({', '.join(silent)}); {'its node sits' if len(silent) == 1 else 'their nodes sit'} at 0")
    return found, silent


def _orthogonality(r: np.ndarray, axis_names: list):
    """The largest departure of RᵀR from the identity, and the finding when it is too large."""
    gram = r.T @ r
    departure = float(np.max(np.abs(gram - np.eye(gram.shape[0])))) if gram.size else 0.0
    if departure <= ORTHOGONALITY_TOLERANCE:
        return departure, None
    off = np.abs(gram - np.diag(np.diag(gram)))
    i, j = np.unravel_index(int(np.argmax(off)), off.shape)
    cosine = gram[i, j] / math.sqrt(gram[i, i] * gram[j, j])
    angle = math.degrees(math.acos(max(-1.0, min(1.0, cosine))))
    return departure, (f"the rotation's axes are not orthonormal: {axis_names[i]} and "
                       f"{axis_names[j]} are {angle:.4f} degrees apart (largest departure of RᵀR "
                       f"from the identity {departure:.3g}); points on them are not independent "
                       "coordinates")


def _node_positions(ordered: bool, lw: np.ndarray, points: np.ndarray, notes: list,
                    silent: bool) -> dict:
    """The kernel's node positions over every axis (the centroids are left to the model,
    which computes them when first read). A singular system is the
    fit's finding (unless codes without weight, noted already, made it so); any other
    warning of the kernel is passed on as it came."""
    num_dims = points.shape[1]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        # The kernel of either kind that reads both tables in place.
        positions = _libtav.node_positions_of_rows(lw, points, num_dims, directed=bool(ordered),
                                                   centroids=False)
    if not silent and any("singular" in str(w.message) for w in caught):
        # Codes without weight make the system singular too; they are noted already.
        _note(notes, "the node positions' least-squares system is singular: some codes' weights "
                     "are linearly dependent across the units; their nodes are the minimum-norm "
                     "solution", stacklevel=4)
    for w in caught:
        if "singular" not in str(w.message):
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    return positions


def column_means(lw: np.ndarray, center: bool) -> np.ndarray:
    """The means a fit subtracts from the line weights: their column means, or zeros."""
    return lw.mean(axis=0) if center else np.zeros(lw.shape[1])


def centred_svd_rotation(lw: np.ndarray, means: np.ndarray):
    """The SVD rotation of ``lw - means`` for more units than connections, each axis signed
    by the sign rule, from the kernel that reads the line weights in place (no centred copy).

    Returns the rotation (connections x connections), the eigenvalues and the axis names,
    as :class:`SVDRotation` gives them for the centred line weights.
    """
    result = _libtav.tav_svd_centred(lw, means)
    r = np.array(result["rotation"], dtype=np.float64)
    svd_signs(r, range(r.shape[1]))
    return r, np.asarray(result["eigenvalues"]), list(result["column_names"])


def project_rows(lw: np.ndarray, means: np.ndarray, r: np.ndarray) -> np.ndarray:
    """The points ``(lw - means) @ r``, a block of rows at a time (no centred copy)."""
    points = np.empty((lw.shape[0], r.shape[1]))
    for start in range(0, lw.shape[0], BLOCK_ROWS):
        block = slice(start, start + BLOCK_ROWS)
        np.matmul(lw[block] - means, r, out=points[block])
    return points


def column_variances(matrix: np.ndarray) -> np.ndarray:
    """Each column's variance (ddof 1) about its mean, a block of rows at a time."""
    mean = matrix.mean(axis=0)
    total = np.zeros(matrix.shape[1])
    for start in range(0, matrix.shape[0], BLOCK_ROWS):
        deviation = matrix[start:start + BLOCK_ROWS] - mean
        total += np.einsum("ij,ij->j", deviation, deviation)
    return total / (matrix.shape[0] - 1)


def variance_shares(lw: np.ndarray, points: np.ndarray) -> np.ndarray:
    """Per axis, the points' variance as a share of the centred line weights' total variance
    (centring moves no variance, so the line weights' own is that total)."""
    total = float(column_variances(lw).sum()) if len(lw) > 1 else 0.0
    return column_variances(points) / total if total > 0 else np.zeros(points.shape[1])


def _model(accumulation: Accumulation, lw, means, r, eigenvalues, points, nodes, centroids,
           axes_index: pd.Index, **fitted) -> Model:
    """The arrays of a fit as a Model, each labelled by units, connections, codes and axes."""
    # The connection labels as the counts hold them (an Index, not rebuilt from a list).
    labels = accumulation.connection_counts.columns.rename(None)
    unit_index = accumulation.connection_counts.index
    return Model(
        accumulation=accumulation,
        # The frames take the fit's own arrays over (pandas would copy them otherwise).
        line_weights=pd.DataFrame(lw, index=unit_index, columns=labels, copy=False),
        column_means=pd.Series(means, index=labels, name="mean"),
        rotation=pd.DataFrame(r, index=labels.rename("connection"), columns=axes_index),
        eigenvalues=pd.Series(eigenvalues, index=axes_index, name="eigenvalue"),
        points=pd.DataFrame(points, index=unit_index, columns=axes_index, copy=False),
        nodes=pd.DataFrame(nodes, index=pd.Index(accumulation.codes, name="code"),
                           columns=axes_index),
        centroids=None if centroids is None else pd.DataFrame(
            centroids, index=unit_index, columns=axes_index, copy=False),
        variance=pd.Series(fitted.pop("variance"), index=axes_index, name="variance"),
        **fitted,
    )


def _kept_selection(fit_units):
    """``fit_units`` as the settings keep it: a selection copied, None when every unit was fitted."""
    if fit_units is None:
        return None
    if isinstance(fit_units, Mapping):
        return {column: values_of(value) for column, value in fit_units.items()}
    return "given units"


def _fit_unit_mask(accumulation: Accumulation, fit_units, center: bool) -> np.ndarray:
    """The fitted units as a mask over the accumulation's units; refused when too few."""
    op = "fit: fit_units"
    if isinstance(fit_units, (str, bytes)):
        raise TypeError(f"{op} must be a boolean Series indexed like the units, a selection "
                        f"such as {{'condition': ['a', 'b']}} or a list of unit labels, not "
                        f"the string {fit_units!r}")
    # The selection reads the units as every other ``units=`` does (by mask, metadata, label).
    units = SimpleNamespace(points=accumulation.connection_counts, metadata=accumulation.metadata)
    chosen = unit_mask(units, fit_units, op)
    needed = 3 if center else 2
    count = int(chosen.sum())
    if count < needed:
        raise ValueError(
            f"{op} chooses {count} of {len(chosen)} units; a space of two axes is fitted on at "
            f"least {needed} units{' (centred, 2 units span one axis)' if center else ''}: "
            "choose more units")
    if not accumulation.connection_counts.to_numpy()[chosen].any():
        raise ValueError(f"{op} chooses {count} units, none of which has any connection: there "
                         "is no space to fit on them; choose units with connections")
    return chosen


def _fitted_subset(choice, chosen: np.ndarray):
    """The rotation as the fitted units see it: a generalized subset renumbered among them."""
    if not isinstance(choice, GeneralizedRotation) or choice.subset is None:
        return choice
    positions = np.asarray(choice.units(len(chosen)), dtype=np.intp)
    outside = positions[~chosen[positions]]
    if outside.size:
        raise ValueError(
            f"fit: the generalized rotation's subset has unit position {int(outside[0])}, which "
            "fit_units leaves out; the subset must lie within the fitted units")
    renumbered = np.cumsum(chosen) - 1
    return replace(choice, subset=renumbered[positions].tolist())


def _fit_and_project(accumulation: Accumulation, chosen: np.ndarray, fit_units, choice, rotation,
                     **options) -> Model:
    """The model of the chosen units, with every other unit projected into its space."""
    counts = accumulation.connection_counts
    line_counts = accumulation.line_counts
    # Only what a fit reads: the per-line record belongs to the whole accumulation, kept below.
    fitted_only = replace(
        accumulation, connection_counts=counts[chosen], metadata=accumulation.metadata[chosen],
        line_counts=None if line_counts is None else line_counts[chosen], lines=None)
    try:
        inner = fit(fitted_only, rotation=_fitted_subset(choice, chosen), **options)
    except ValueError as error:
        raise ValueError(f"{error} (fitted on the {int(chosen.sum())} of {len(chosen)} units "
                         "that fit_units chooses)") from None
    lw = weigh_lines(counts.to_numpy(dtype=np.float64), options["normalize"])
    r = inner.rotation.to_numpy()
    nodes = inner.nodes.to_numpy()
    points = np.empty((len(chosen), r.shape[1]))
    centroids = np.empty_like(points)
    points[chosen] = inner.points.to_numpy()
    centroids[chosen] = inner.centroids.to_numpy()
    rest = ~chosen
    points[rest] = (lw[rest] - inner.column_means.to_numpy()) @ r
    source, target = (np.asarray(k, dtype=np.int64).tolist() for k in accumulation.key)
    centroids[rest] = _libtav.node_centroids_by_key(lw[rest], nodes, source, target)
    index = counts.index
    axes_index = inner.points.columns
    settings = dict(inner.settings, rotation=rotation, fit_units=_kept_selection(fit_units))
    return Model(
        accumulation=accumulation,
        line_weights=pd.DataFrame(lw, index=index, columns=counts.columns, copy=False),
        column_means=inner.column_means,
        rotation=inner.rotation,
        eigenvalues=inner.eigenvalues,
        points=pd.DataFrame(points, index=index, columns=axes_index, copy=False),
        nodes=inner.nodes,
        centroids=pd.DataFrame(centroids, index=index, columns=axes_index, copy=False),
        variance=inner.variance,
        rotation_orthogonality=inner.rotation_orthogonality,
        warnings=list(inner.warnings),
        settings=settings,
        projected=pd.Series(rest, index=index, name="projected"),
    )


def model_of_points(accumulation: Accumulation, lw: np.ndarray, means: np.ndarray,
                    rotation: tuple, points: np.ndarray, total_variance: float,
                    settings: dict) -> Model:
    """The model of an unprojected fit whose line weights, column means, rotation
    ``(r, eigenvalues, axis_names)`` and points were computed elsewhere (on a cluster):
    the same findings, node positions, variance shares and fit statistics as :func:`fit`
    gives from them. ``total_variance`` is the centred line weights' total variance (the
    sum of their columns' variances, ddof 1); ``settings`` as :attr:`Model.settings`."""
    counts = accumulation.connection_counts.to_numpy(dtype=np.float64)
    _refuse_unfittable(accumulation, counts)
    notes: list = []
    findings, silent = _data_findings(accumulation, counts)
    for sentence in findings:
        _note(notes, sentence)
    r, eigenvalues, axis_names = rotation
    departure, finding = _orthogonality(r, axis_names)
    if finding:
        _note(notes, finding)
    positions = _node_positions(accumulation.ordered, lw, points, notes, bool(silent))
    axes_index = pd.Index(axis_names, name="axis")
    variance = (points.var(axis=0, ddof=1) / total_variance if total_variance > 0
                else np.zeros(points.shape[1]))
    # As in fit: the centroids and the kernels' fit values are computed when first read.
    return _model(
        accumulation, lw, means, r, eigenvalues, points, positions["nodes"], None,
        axes_index, variance=variance,
        rotation_orthogonality=departure, warnings=notes, settings=settings,
    )
