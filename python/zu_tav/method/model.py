"""The fitted network model: :class:`Model`, every result a labelled pandas object.

:func:`zu_tav.fit` (in :mod:`zu_tav.method.fitting`) builds a :class:`Model` from an
accumulation; the model projects new units, compares groups, draws, reports and saves.
:func:`weigh_lines` is the first step of a fit, which :meth:`Model.project` repeats on
new units. The rotations live in :mod:`zu_tav.method.rotations` and the fit's
correlations in :mod:`zu_tav.method.fit_quality`; their names are still reached here
for code written before they had modules of their own.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from numbers import Integral
from typing import Any, Optional

import numpy as np
import pandas as pd

from zu_tav import _libtav
from zu_tav._validation import check_choice
from zu_tav.method.accumulation import Accumulation
from zu_tav.method.fit_quality import FIT_RESAMPLES, fit_quality_rows
from zu_tav.method.lazy_tables import CentroidTable, KernelFitTable, kernel_fit_table
from zu_tav.method.line_weights import weigh_lines
from zu_tav.method.rotations import describe_rotation

__all__ = [
    "Model",
    "kernel_fit_table",  # reached here too: it lives in zu_tav.method.lazy_tables
    "weigh_lines",  # reached here too: it lives in zu_tav.method.line_weights
]


@dataclass(frozen=True, eq=False)
class Model:
    """A fitted network model; every result a labelled pandas object.

    Attributes
    ----------
    accumulation : Accumulation
        What the model was fitted from.
    line_weights : pandas.DataFrame
        Units x connections: each unit's counts divided by their Euclidean norm
        (a unit without connections keeps zeros), or the counts when not normalised.
    column_means : pandas.Series
        The means subtracted from the line weights (zeros when not centred).
    rotation : pandas.DataFrame
        Connections x axes: one axis per column, labelled ``SVD1``, ``MR1``,
        ``GMR1``, ... by the rotation. The SVD rotation of data with more
        connections than units has only as many axes as the centred line
        weights' rank; the other rotations have one axis per connection.
    eigenvalues : pandas.Series
        The rotation's own axis variances (0 for named and contrast axes).
    points : pandas.DataFrame
        Units x axes: the centred line weights times the rotation. With
        ``fit(..., fit_units=...)`` every unit has its point: the fitted units'
        and, beside them, the projected units' (placed as :meth:`project`
        places new units).
    nodes : pandas.DataFrame
        Codes x axes: the node positions fitted to the (fitted units') points.
    centroids : pandas.DataFrame
        Units x axes: the node-weighted means of the nodes (for projected units
        too, from their own line weights). A table of the units' size, so a fit
        leaves it to be computed when first read, from :attr:`line_weights` and
        :attr:`nodes` (once; the values are those the node fit gives).
    variance : pandas.Series
        Per axis, the points' variance along it as a share of the centred line
        weights' total variance, over the fitted units.
    projected : pandas.Series
        Per unit (the points' index), True for a unit placed into the space
        without taking part in its fit (``fit(..., fit_units=...)``); all False
        when every unit was fitted.
    fit_quality : pandas.DataFrame
        Per axis, how well the centroids reproduce the points: ``r`` and ``rho``
        with their bootstrap intervals, and the kernels' own values (see
        :attr:`fit_quality`). Computed when first read.
    kernel_fit : pandas.DataFrame
        Per axis, the kernels' own fit values (``pearson``, ``pearson_low``,
        ``pearson_high``, ``spearman``, ``spearman_se``, ``spearman_pairs``,
        ``spearman_sampled``; see :attr:`fit_quality`), over the fitted units in
        their order, as :func:`kernel_fit_table` gives them. Computed when first
        read (once; a fit does not wait for them), or as a loaded model saved them.
    rotation_orthogonality : float
        The largest departure of the rotation's columns from orthonormal,
        max |RᵀR − I|.
    metadata : pandas.DataFrame
        The accumulation's metadata, one row per unit.
    settings : dict
        The rotation and options the model was fitted with.
    warnings : list of str
        What the fit found that a reader of its results should know, one short
        sentence per kind, with counts, in the order found (each was also issued
        as a ``RuntimeWarning`` beginning "fit: "): units without any connection,
        units with fewer than :data:`THIN_UNIT_LINES` lines (where the
        accumulation counted them), codes without weight in any unit, node positions from a singular system,
        axes that are not orthonormal. Empty when there was nothing to say.

    Sign rule
    ---------
    Every axis has a sign fixed by the data alone, the same on every machine: a
    means axis points from group ``b`` toward group ``a``, a generalized axis
    toward larger target values, and every SVD axis so that its
    largest-magnitude loading is positive (loadings within a relative 1e-9 of the
    largest are tied, and the first such connection decides, so the order of the
    units does not). Named axes keep the given signs.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc)
    >>> model
    Model(48 units, 15 axes ['SVD1', 'SVD2', 'SVD3']..., rotation=svd)
    >>> model.points.shape, model.nodes.shape
    ((48, 15), (6, 15))
    """

    accumulation: Accumulation
    line_weights: pd.DataFrame
    column_means: pd.Series
    rotation: pd.DataFrame
    eigenvalues: pd.Series
    points: pd.DataFrame
    nodes: pd.DataFrame
    # None: computed from the line weights and nodes when first read (the descriptor below).
    centroids: Optional[pd.DataFrame]
    variance: pd.Series
    rotation_orthogonality: float
    settings: dict = field(default_factory=dict)
    warnings: list = field(default_factory=list)
    projected: Optional[pd.Series] = field(default=None, repr=False)
    # Given by a loaded model; None: computed from the points and centroids when first
    # read (the descriptor installed below the class keeps it).
    kernel_fit: Optional[pd.DataFrame] = field(default=None, repr=False, kw_only=True)

    def __post_init__(self):
        if self.projected is None:
            # Frozen: every unit fitted unless the fit said otherwise.
            object.__setattr__(self, "projected", pd.Series(
                False, index=self.points.index, name="projected", dtype=bool))

    @property
    def fit_quality(self) -> pd.DataFrame:
        """Per axis, how well the centroids reproduce the points.

        ``r``, ``r_low``, ``r_high``: the Pearson correlation between the points'
        and the centroids' differences over every pair of units taken in both
        orders, so that the order of the units cannot change it (it equals the
        Pearson correlation of the points with the centroids), with an interval
        at the fit's ``conf_level`` from a seeded bootstrap over units
        (``fit_resamples`` resamples, :data:`FIT_RESAMPLES` by default; each
        draws as many units as there are, with replacement, and correlates over
        the pairs of two different units it drew). For ``r`` the interval is the
        studentized bootstrap's on Fisher's z scale (each resample's z less the
        sample's, over its large-sample standard error for data that need not
        be normal, which uses the fourth moments; plain percentiles of r cover
        too rarely on the skewed values of real networks); where that error is
        not defined (r = ±1) it is the percentiles of r. The percentiles are
        taken a little further out for small samples (the expanded percentile
        interval: tail shares Phi(-sqrt(n/(n-1))·t(n-1, 1 - alpha/2)) instead
        of alpha/2; 0.019 instead of 0.025 at 30 units).

        ``rho``, ``rho_low``, ``rho_high``: the same for Spearman's rank
        correlation (ties share their average rank), its interval the
        bias-corrected and accelerated (BCa) bootstrap's at the same expanded
        levels: the percentiles of the resamples' rho moved by the share of
        resamples below the sample's rho (the rho of few units runs above the
        population's, and plain percentiles repeat that bias) and by an
        acceleration from a jackknife over units (one unit left out at a time up
        to 200 units, else each of 200 seeded groups of units); ``rho_pairs``
        the unit pairs
        it uses: every pair up to :data:`EXACT_SPEARMAN_PAIRS`, else a seeded
        sample of :data:`SAMPLED_SPEARMAN_PAIRS` pairs of different units, the
        same in every resample, whose own sampling error (about
        0.0046·(1 - rho²)) the interval leaves out.

        The intervals are for the correlation in the population the units were
        drawn from, with the fitted space held fixed: new units of that
        population projected into this model, their centroids from its nodes. How
        a refit on another sample of units would move the axes and nodes is not
        part of them, and neither is the optimism of a model's own units: their
        centroids come from nodes fitted to them, so on the units a model was
        fitted from, ``r`` and ``rho`` run higher than on new units (in a
        simulation by up to 0.07 at 48 units and 0.02 at 200). In seeded
        simulations of 2,000 studies each of 30, 48 and 100 new units from three
        populations (skewed Poisson counts, heavy-tailed overdispersed counts,
        speakers of the synthetic corpus) the intervals at 0.95 covered the
        population value in 93.6% to 95.9% of studies for ``r`` and 93.4% to
        95.8% for ``rho``, axis by axis (``benchmarks/fit_quality_coverage.py``).
        NaN where the points or the centroids do not vary along the axis, and for
        fewer than 3 units. With ``fit(..., fit_units=...)`` every value is
        over the fitted units only (projected units are new units of the
        kind the intervals speak of, not units the model was fitted from).

        The kernels' values, kept as they were: ``pearson``, ``pearson_low``,
        ``pearson_high`` from :func:`zu_tav.kernels.tav_correlation`, over the
        pairs taken once each, the earlier unit minus the later, so they change
        with the order of the units; their interval is Fisher's with the number
        of unit *pairs*, n(n - 1)/2, as its sample size, so it is far too narrow
        to say anything about a population (in simulation it covered the
        population value in under half of the studies of 30 units or more). ``spearman``, ``spearman_se``, ``spearman_pairs``,
        ``spearman_sampled`` from :func:`zu_tav.kernels.pairwise_spearman`,
        pairs likewise taken once in unit order; ``spearman_se`` is only the
        error of a sample of pairs about the all-pairs value (0 when exact).

        Returns
        -------
        pandas.DataFrame
            One row per axis.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> quality = zu_tav.fit(acc).fit_quality
        >>> list(quality.columns[:6])
        ['r', 'r_low', 'r_high', 'rho', 'rho_low', 'rho_high']
        >>> row = quality.loc["SVD1"]
        >>> bool(row["r_low"] <= row["r"] <= row["r_high"])
        True
        """
        cached = self.__dict__.get("_fit_quality")
        if cached is None:
            cached = self._fit_quality_table(None)
            # Frozen: the table is kept the way a cached property would keep it.
            object.__setattr__(self, "_fit_quality", cached)
        return cached

    def fit_quality_of(self, axes) -> pd.DataFrame:
        """The rows of :attr:`fit_quality` for ``axes`` alone, the same values, without
        computing the intervals of every other axis (their bootstrap is most of the cost
        of a model of many axes). Rows once computed are kept.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> model = zu_tav.fit(acc)
        >>> list(model.fit_quality_of(["SVD1", "SVD2"]).index)
        ['SVD1', 'SVD2']
        """
        axes = [str(a) for a in axes]
        unknown = [a for a in axes if a not in self.points.columns]
        if unknown:
            raise KeyError(f"fit_quality_of: no axis {', '.join(map(repr, unknown))}; the "
                           f"model's axes are {', '.join(map(str, self.points.columns[:6]))}, ...")
        whole = self.__dict__.get("_fit_quality")
        if whole is not None:
            return whole.loc[axes]
        known = self.__dict__.get("_fit_quality_rows")
        missing = [a for a in axes if known is None or a not in known.index]
        if missing:
            found = self._fit_quality_table(missing)
            known = found if known is None else pd.concat([known, found])
            object.__setattr__(self, "_fit_quality_rows", known)
        return known.loc[axes]

    def fit_quality_known(self) -> Optional[pd.DataFrame]:
        """The rows of :attr:`fit_quality` computed so far (every axis once it was read
        whole), or None."""
        whole = self.__dict__.get("_fit_quality")
        if whole is not None:
            return whole
        known = self.__dict__.get("_fit_quality_rows")
        return None if known is None else known.loc[[a for a in self.points.columns
                                                     if a in known.index]]

    def _fit_quality_table(self, axes) -> pd.DataFrame:
        """The fit-quality rows of ``axes`` (None: every axis)."""
        return fit_quality_rows(self, axes)

    @property
    def metadata(self) -> pd.DataFrame:
        """The units' metadata (one row per unit, the points' index)."""
        return self.accumulation.metadata

    @property
    def codes(self) -> list:
        """The code names, in order (the rows of :attr:`nodes`)."""
        return self.accumulation.codes

    @property
    def ordered(self) -> bool:
        """Whether the connections are directed."""
        return self.accumulation.ordered

    @property
    def axes(self) -> list:
        """The axis labels, in order."""
        return list(self.rotation.columns)

    def project(self, other: Accumulation) -> pd.DataFrame:
        """Place new units into this model's space.

        The new units' counts are normalised as the model's were, centred by the
        model's column means and rotated by the model's rotation.

        Parameters
        ----------
        other : Accumulation
            Accumulated with the same codes and network kind as the model.

        Returns
        -------
        pandas.DataFrame
            The new units' points, units x axes.

        Raises
        ------
        TypeError
            ``other`` is not an Accumulation.
        ValueError
            When the codes or the network kind differ from the model's.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> table = synthetic_corpus(seed=1)
        >>> treatment = table[table["condition"] == "treatment"]
        >>> settings = dict(units="speaker", conversation="conversation", codes=CODES)
        >>> model = zu_tav.fit(zu_tav.accumulate(table, **settings))
        >>> placed = model.project(zu_tav.accumulate(treatment, **settings))
        >>> placed.shape == (treatment["speaker"].nunique(), len(model.axes))
        True

        Units accumulated as the model's were land on their own points:

        >>> import numpy as np
        >>> again = model.project(model.accumulation)
        >>> bool(np.allclose(again, model.points))
        True
        """
        if not isinstance(other, Accumulation):
            raise TypeError(f"project: other must be an Accumulation from zu_tav.accumulate, not "
                            f"{type(other).__name__}")
        if list(other.codes) != list(self.codes) or other.ordered != self.ordered:
            raise ValueError(
                "project: the accumulation has codes "
                f"{other.codes} ({'ordered' if other.ordered else 'undirected'}), "
                f"the model {self.codes} ({'ordered' if self.ordered else 'undirected'})"
            )
        lw = weigh_lines(other.connection_counts.to_numpy(dtype=np.float64),
                           self.settings.get("normalize", True))
        centred = lw - self.column_means.to_numpy()
        return pd.DataFrame(centred @ self.rotation.to_numpy(), index=other.connection_counts.index,
                            columns=self.rotation.columns)

    def display_nodes(self, mode: str = "equal", *, axes=(0, 1)) -> pd.DataFrame:
        """Nodes moved onto a circle in the plane of two axes, for display.

        Parameters
        ----------
        mode : {"equal", "radial"}
            ``"equal"`` spaces the nodes evenly in their order around the origin;
            ``"radial"`` moves each node out along its own ray.
        axes : pair of int or str
            The plane's two axes, by position or label.

        Returns
        -------
        pandas.DataFrame
            Codes x axes; only the two chosen columns differ from :attr:`nodes`.

        Raises
        ------
        ValueError
            An unknown ``mode``, or ``axes`` that do not name two of the model's axes.

        Examples
        --------
        >>> import numpy as np
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> model = zu_tav.fit(acc)
        >>> shown = model.display_nodes(axes=("SVD1", "SVD2"))
        >>> radii = np.hypot(shown["SVD1"], shown["SVD2"])
        >>> bool(np.allclose(radii, radii.iloc[0]))     # every node on one circle
        True
        >>> shown.drop(columns=["SVD1", "SVD2"]).equals(model.nodes.drop(columns=["SVD1", "SVD2"]))
        True
        """
        check_choice(mode, "mode", "display_nodes", ("equal", "radial"))
        if isinstance(axes, (str, bytes)) or not hasattr(axes, "__len__") or len(axes) != 2:
            raise ValueError(f"display_nodes: axes must name two axes, got {axes!r}")
        dim_x, dim_y = (self.axis_position(a) for a in axes)
        moved = _libtav.move_nodes_to_unit_circle(
            self.line_weights.to_numpy(dtype=np.float64), self.nodes.to_numpy(dtype=np.float64),
            dim_x, dim_y, mode,
            directed=self.ordered)
        return pd.DataFrame(moved["nodes"], index=self.nodes.index, columns=self.nodes.columns)

    def axis_position(self, axis) -> int:
        """The position of an axis given by position or by label.

        Parameters
        ----------
        axis : int or str
            A position (0 for the first axis) or an axis label such as ``"SVD2"``.

        Returns
        -------
        int
            The axis's position in :attr:`axes` (and in the columns of
            :attr:`points`, :attr:`nodes` and :attr:`rotation`).

        Raises
        ------
        ValueError
            A position out of range or a label the model does not have.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> model = zu_tav.fit(acc)
        >>> model.axis_position("SVD2"), model.axis_position(0)
        (1, 0)
        """
        if isinstance(axis, (bool, np.bool_)) or not isinstance(axis, (str, Integral)):
            raise TypeError(f"axis must be an int position or a str label, not {type(axis).__name__}")
        if isinstance(axis, Integral):
            if not 0 <= axis < len(self.axes):
                raise ValueError(f"axis {axis} is out of range: the model has {len(self.axes)} axes")
            return int(axis)
        if axis in self.axes:
            return self.axes.index(axis)
        raise ValueError(f"no axis {axis!r}; the model's axes are {self.axes[:6]}...")

    def summary(self) -> "Summary":
        """A summary of the model: data, rotation, variance and fit per leading axis.

        Returns
        -------
        Summary
            Printing it prints its text; in a notebook it shows as an HTML table.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> summary = zu_tav.fit(acc).summary()
        >>> print(summary)  # doctest: +ELLIPSIS
        Network model
          units: 48   codes: 6   connections: 15 (undirected)
          rotation: svd   normalize: True   center: True
        <BLANKLINE>
              variance     r   rho
        axis
        SVD1     ...
        >>> list(summary.table.columns)
        ['variance', 'r', 'rho']
        """
        acc = self.accumulation
        lead = self.axes[: min(4, len(self.axes))]
        table = pd.DataFrame({
            "variance": self.variance[lead],
            "r": self.fit_quality_of(lead)["r"],
            "rho": self.fit_quality_of(lead)["rho"],
        })
        from zu_tav.reporting.summary import Summary  # the presentation, loaded when asked

        return Summary(
            n_units=acc.n_units, n_codes=len(acc.codes),
            n_connections=acc.connection_counts.shape[1], ordered=bool(acc.ordered),
            rotation=describe_rotation(self.settings.get("rotation")),
            normalize=self.settings.get("normalize"), center=self.settings.get("center"),
            table=table,
        )

    def __repr__(self) -> str:
        return (f"Model({self.accumulation.n_units} units, {len(self.axes)} axes "
                f"{self.axes[:3]}..., rotation={describe_rotation(self.settings.get('rotation'))})")

    def compare(self, by, a=None, b=None, *, groups=None, axes=None, paired_by=None,
                cluster_by=None, permutations: int = 10_000, seed: int = 0,
                correction: str = "holm"):
        """Compare two groups of units (or several) on each axis: :func:`zu_tav.compare` of
        this model.

        Parameters
        ----------
        by, a, b, groups, axes, paired_by, cluster_by, permutations, seed, correction
            As in :func:`zu_tav.compare`.

        Returns
        -------
        zu_tav.stats.results.ComparisonResult
            Its ``table`` has one row per axis: the groups' means, the tests and
            the effect size.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> model = zu_tav.fit(acc)
        >>> result = model.compare("condition", "treatment", "control", axes=["SVD1"])
        >>> result.table.equals(zu_tav.compare(model, "condition", "treatment", "control",
        ...                                    axes=["SVD1"]).table)
        True
        """
        from zu_tav.stats.axes import compare

        return compare(self, by, a, b, groups=groups, axes=axes, paired_by=paired_by,
                       cluster_by=cluster_by, permutations=permutations, seed=seed,
                       correction=correction)

    def excerpts(self, connection: str, *, units=None, n: Optional[int] = 5,
                 seed: Optional[int] = 0) -> pd.DataFrame:
        """The lines that produced a connection, spread across the corpus: :func:`zu_tav.excerpts`.

        Parameters
        ----------
        connection, units, n, seed
            As in :func:`zu_tav.excerpts`.

        Returns
        -------
        pandas.DataFrame
            One row per excerpt, as :func:`zu_tav.excerpts` gives it.

        Examples
        --------
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES, text="text")
        >>> model = zu_tav.fit(acc)
        >>> lines = model.excerpts("Claim & Evidence", units={"condition": "treatment"}, n=2)
        >>> lines.equals(zu_tav.excerpts(model, "Claim & Evidence",
        ...                              units={"condition": "treatment"}, n=2))
        True
        """
        from zu_tav.method.excerpts import excerpts

        return excerpts(self, connection, units=units, n=n, seed=seed)

    def report(self, out, **options):
        """Write this model's report folder; see :func:`zu_tav.reporting.write.report`.

        Examples
        --------
        >>> import os, tempfile
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> page = zu_tav.fit(acc).report(os.path.join(tempfile.mkdtemp(), "r"), dpi=50)
        >>> page.name
        'report.html'
        """
        from zu_tav.reporting.write import report

        return report(self, out, **options)

    def save(self, folder, *, overwrite: bool = False):
        """Save the model in an open format that :func:`zu_tav.load_model` reads back.

        The folder holds Parquet tables (points, nodes, rotation, line weights,
        column means, eigenvalues, variance, fit quality, the accumulation's
        connection counts, metadata and what else it records) and a
        ``manifest.json`` with the format version, the fit settings, the
        rotation's :meth:`params`, the versions of the package and its
        dependencies, the seed and a SHA-256 hash of every table; the README's
        "Saved models" section describes it. No line of talk is saved: the
        per-line record stays behind, and a loaded model's
        ``accumulation.lines`` is None (its excerpts need the data).

        The folder is written beside its place and moved there when complete,
        so a failed save leaves nothing behind.

        Parameters
        ----------
        folder : str or os.PathLike
            The folder to write; it must not exist, or be empty.
        overwrite : bool, default False
            Replace a folder that holds a saved model (never any other folder).

        Returns
        -------
        pathlib.Path
            The folder written.

        Raises
        ------
        TypeError
            ``overwrite`` not a bool, or a rotation that is not one of the
            registered rotations (:func:`zu_tav.register_rotation`).
        ValueError
            A folder that exists and is not empty (without ``overwrite``), that
            is not a saved model (with it), or a setting or table that cannot be
            written as plain values.

        Examples
        --------
        >>> import os, tempfile
        >>> import zu_tav
        >>> from zu_tav.datasets import synthetic_corpus, CODES
        >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
        ...                         conversation="conversation", codes=CODES)
        >>> model = zu_tav.fit(acc)
        >>> folder = model.save(os.path.join(tempfile.mkdtemp(), "model"))
        >>> zu_tav.load_model(folder).points.equals(model.points)
        True
        """
        from zu_tav.io.saved import save_model

        return save_model(self, folder, overwrite=overwrite)

    def _repr_html_(self) -> str:
        from zu_tav.reporting import display as _display

        summary = self.summary()
        acc = self.accumulation
        rows = summary._settings()
        rows.insert(3, ("axes", f"{len(self.axes)} ({_display.short(self.axes, 6)})"))
        if acc.segments is not None:
            rows.append(("segments", f"{_display.short(acc.segments)} (one point per unit "
                                     "and segment)"))
        axes = _display.table(summary.table, caption="The leading axes: variance and fit",
                              what="axes")
        return _display.render("Network model", rows, tables=[axes])


# The tables a fit leaves to be computed when first read: reads go through these, and a
# table given to the constructor is kept (None: computed on first read).
Model.kernel_fit = KernelFitTable()  # type: ignore[assignment]
Model.centroids = CentroidTable()  # type: ignore[assignment]
