"""The picture of the window's sensitivity: the numbers it draws and the report's file."""

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402

import zu_tav  # noqa: E402
from zu_tav import datasets  # noqa: E402
from zu_tav.pictures.palette import OKABE_ITO  # noqa: E402
from zu_tav.stats.figures import sensitivity_marks  # noqa: E402

SETTINGS = dict(units=("speaker",), conversation=("conversation",), codes=datasets.CODES,
                compare=("condition", "treatment", "control"), cluster_by=("team",),
                permutations=99, excerpts=0, window=3)


@pytest.fixture
def table():
    """A sensitivity table out of window order, with an untested p and another axis."""
    return pd.DataFrame(
        {"main": [False, True, False, False], "axis": ["SVD2", "SVD1", "SVD1", "SVD1"],
         "effect_size": [0.4, 1.1, -0.2, 0.9], "effect_low": [-0.3, 0.5, -0.9, 0.3],
         "effect_high": [1.1, 1.7, 0.5, 1.5], "p_value": [0.2, 0.01, np.nan, 0.05],
         "significant_connections": [2, 5, 0, 4], "kept_of_main": [1, 5, 0, 4],
         "points_r": [0.9, 1.0, 0.8, 0.95]},
        index=pd.Index([6, 3, 2, 4], name="window"))


def _middle(patch):
    """The middle of a band on x, in data coordinates."""
    xs = patch.get_patch_transform().transform(patch.get_path().vertices)[:, 0]
    return (xs.min() + xs.max()) / 2


def drawn(table, alpha=0.05):
    import matplotlib.pyplot as plt

    top, bottom = zu_tav.plot_sensitivity(table, alpha=alpha)
    found = {"effects": next(c for c in top.collections if c.get_gid() == "effects"),
             "intervals": next(c for c in top.collections if c.get_gid() == "intervals"),
             "connections": [p for p in bottom.patches if p.get_gid() == "connections"],
             "kept": [p for p in bottom.patches if p.get_gid() == "kept"],
             "main": [_middle(patch) for ax in (top, bottom) for patch in ax.patches
                      if patch.get_gid() == "main window"],
             "texts": [t.get_text() for t in top.texts]}
    plt.close(top.figure)
    return found


def test_marks_are_the_table_in_window_order(table):
    marks = sensitivity_marks(table, 0.05)
    expected = table.sort_index()
    assert marks["window"].tolist() == [2, 3, 4, 6]
    np.testing.assert_array_equal(marks["effect"], expected["effect_size"])
    np.testing.assert_array_equal(marks[["low", "high"]], expected[["effect_low", "effect_high"]])
    # NaN is not below alpha, and p equal to alpha is not below it either.
    assert marks["significant"].tolist() == [False, True, False, False]
    assert marks["kept_of_main"].tolist() == [0, 5, 4, 1]


@pytest.mark.parametrize("change, options, error, message", [
    ("no interval", {}, ValueError, "sensitivity_marks: the table lacks effect_low, effect_high; "
     "give results.sensitivity (or sensitivity.csv read with index_col=0)"),
    (None, {"alpha": 1.5}, ValueError, "plot_sensitivity: alpha must be in (0, 1), got 1.5"),
    (None, {"alpha": "0.05"}, TypeError, "plot_sensitivity: alpha must be a number, not str"),
    (None, {"axes": "top"}, ValueError, "plot_sensitivity: axes must be two matplotlib Axes "
     "(top, bottom), such as figure.subplots(2, 1, sharex=True), not 'top'"),
])
def test_refusals_name_the_argument(table, change, options, error, message):
    if change == "no interval":
        table = table.drop(columns=["effect_low", "effect_high"])
    with pytest.raises(error) as refused:
        zu_tav.plot_sensitivity(table, **options)
    assert str(refused.value).startswith(message)


def test_the_picture_draws_each_window_s_numbers(table):
    found = drawn(table, alpha=0.1)
    ordered = table.sort_index()
    windows = ordered.index.to_numpy(dtype=float)
    np.testing.assert_allclose(found["effects"].get_offsets(),
                               np.column_stack([windows, ordered["effect_size"]]))
    segments = np.array([segment for segment in found["intervals"].get_segments()])
    np.testing.assert_allclose(segments[:, 0], np.column_stack([windows, ordered["effect_low"]]))
    np.testing.assert_allclose(segments[:, 1], np.column_stack([windows, ordered["effect_high"]]))
    filled = [tuple(face) == to_rgba(OKABE_ITO[0]) for face in found["effects"].get_facecolors()]
    assert filled == [False, True, True, False]  # p below 0.1: windows 3 and 4
    assert [p.get_height() for p in found["connections"]] == [0, 5, 4, 2]
    assert [p.get_height() for p in found["kept"]] == [0, 5, 4, 1]
    assert [p.get_x() + p.get_width() / 2 for p in found["kept"]] == pytest.approx(windows)
    assert found["main"] == pytest.approx([3, 3])
    assert found["texts"] == ["p n/a", "p = 0.01", "p = 0.05", "p = 0.2\n(SVD2)"]


def test_the_report_writes_the_picture_of_its_sensitivity_csv(tmp_path):
    table = datasets.synthetic_corpus(seed=4)
    results = zu_tav.analyze(table, **SETTINGS, sensitivity=(2, 5))
    zu_tav.report(results, tmp_path / "r")
    written = pd.read_csv(tmp_path / "r" / "sensitivity.csv", index_col=0)
    assert (tmp_path / "r" / "sensitivity.png").read_bytes().startswith(b"\x89PNG")
    assert (tmp_path / "r" / "sensitivity.svg").is_file()
    found = drawn(written, alpha=results.settings.alpha)
    np.testing.assert_allclose(found["effects"].get_offsets()[:, 1], written["effect_size"],
                               rtol=1e-12)
    assert [p.get_height() for p in found["connections"]] == written[
        "significant_connections"].tolist()
    assert [p.get_height() for p in found["kept"]] == written["kept_of_main"].tolist()
    page = (tmp_path / "r" / "report.html").read_text(encoding="utf-8")
    assert "sensitivity.png" in page and "(grey band)" in page
    zu_tav.report(zu_tav.analyze(table, **SETTINGS, sensitivity="none"), tmp_path / "none")
    assert not (tmp_path / "none" / "sensitivity.png").exists()
    assert not (tmp_path / "none" / "sensitivity.csv").exists()
