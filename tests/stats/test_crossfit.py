"""Cross-fitted scores: each unit on the axis fitted without it, against a plain loop of fits."""

import numpy as np
import pytest

import zu_tav
from zu_tav.stats.crossfit import crossfit_scores


def leave_out_scores(model, axis, blocks):
    """The definition, one block at a time: the SVD of the other units' centred line weights,
    its axis of the same place turned toward the model's, the block's units placed on it."""
    values = model.line_weights.to_numpy()
    full = model.rotation[axis].to_numpy()
    place = model.rotation.columns.get_loc(axis)
    scores = np.empty(len(values))
    blocks = np.asarray(blocks)
    for block in np.unique(blocks):
        out = blocks == block
        mean = values[~out].mean(axis=0)
        u = np.linalg.svd(values[~out] - mean, full_matrices=False)[2][place]
        scores[out] = (values[out] - mean) @ (u if u @ full >= 0 else -u)
    return scores


@pytest.mark.parametrize("blocks", ["unit", "conversation"])
def test_scores_equal_a_loop_of_fits_without_each_block(model, blocks):
    units = model.points.index
    keys = (np.arange(len(units)) if blocks == "unit"
            else model.metadata["talk"].to_numpy())
    got = crossfit_scores(model, ["SVD1", "SVD2"], None if blocks == "unit" else keys)
    for axis in ("SVD1", "SVD2"):
        np.testing.assert_allclose(got[axis].to_numpy(), leave_out_scores(model, axis, keys),
                                   rtol=1e-9, atol=1e-12)


def test_many_blocks_are_dealt_to_folds_and_projected_units_keep_their_points(table):
    from zu_tav.stats import crossfit

    acc = zu_tav.accumulate(table, units="speaker", conversation="talk",
                            codes=["plan", "test", "data", "claim"], window_back=3)
    model = zu_tav.fit(acc, fit_units={"condition": "control"})
    scores = crossfit_scores(model, ["SVD1"])
    projected = model.projected.to_numpy()
    np.testing.assert_array_equal(scores["SVD1"].to_numpy()[projected],
                                  model.points["SVD1"].to_numpy()[projected])
    assert not np.allclose(scores["SVD1"].to_numpy()[~projected],
                           model.points["SVD1"].to_numpy()[~projected])
    # Two folds of the fitted units: each fold on the axis of the other.
    old = crossfit.MAX_FOLDS
    try:
        crossfit.MAX_FOLDS = 2
        dealt = crossfit_scores(model, ["SVD1"])
    finally:
        crossfit.MAX_FOLDS = old
    fitted = np.flatnonzero(~projected)
    fold = np.arange(len(fitted)) % 2
    keys = np.full(len(projected), -1)
    keys[fitted] = fold
    values = model.line_weights.to_numpy()
    full = model.rotation["SVD1"].to_numpy()
    for f in (0, 1):
        out, rest = fitted[fold == f], fitted[fold != f]
        mean = values[rest].mean(axis=0)
        # With few units a fold's axes can swap places: its axis most like SVD1 is taken.
        vt = np.linalg.svd(values[rest] - mean, full_matrices=False)[2]
        u = vt[int(np.argmax(np.abs(vt @ full)))]
        u = u if u @ full >= 0 else -u
        np.testing.assert_allclose(dealt["SVD1"].to_numpy()[out], (values[out] - mean) @ u,
                                   rtol=1e-9, atol=1e-12)


def test_one_block_cannot_be_cross_fitted(model):
    assert crossfit_scores(model, ["SVD1"], ["all"] * len(model.points)) is None
