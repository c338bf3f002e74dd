"""The rotation contract, checked on every registered rotation and on one defined here.

Each registered rotation is built from an example of its settings and run through the same
checks: what ``compute`` returns, its axes, ``describe``, ``built_from``, ``params`` and the
rebuild from them, and ``fit`` with the rotation against ``fit`` with the rebuilt one. A
rotation class of the test's own, not derived from any built-in, then goes through ``fit``,
``compare`` and, once registered, save and load.
"""

import json

import numpy as np
import pandas as pd
import pytest

import zu_tav
from conftest import TABLE_CODES, make_table
from zu_tav.method.rotations import (
    ROTATION_REGISTRY,
    GeneralizedRotation,
    register_rotation,
    rotation_from_params,
)

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

# An example of each registered rotation's settings, over the shared table's metadata.
EXAMPLES = {
    "svd": lambda: zu_tav.SVDRotation(),
    "means": lambda: zu_tav.MeansRotation("condition", "treatment", "control"),
    "generalized": lambda: zu_tav.GeneralizedRotation("condition", covariates=["experience"]),
    "named": lambda: zu_tav.NamedAxes(np.array([[1.0], [1.0], [0.0], [0.0], [0.0], [0.0]])
                                      / np.sqrt(2), labels=["first pair"]),
    # The means of several groups: the three levels of experience, each of both conditions.
    "means-groups": lambda: zu_tav.MeansRotation("experience", groups=[0, 1, 2]),
}
# Whether axis 0 is built from the treatment and control units.
BUILT_FROM_CONDITION = {"svd": False, "means": True, "generalized": True, "named": False,
                        "means-groups": False}
REGISTERED = sorted(ROTATION_REGISTRY)
# Every registered rotation, and further forms of one, by the name it is registered under.
CASES = REGISTERED + ["means-groups"]
REGISTERED_AS = {"means-groups": "means"}


@pytest.fixture(scope="module")
def accumulation():
    return zu_tav.accumulate(make_table(), units="speaker", conversation="talk",
                             codes=TABLE_CODES, window_back=3,
                             metadata=["condition", "experience"])


@pytest.fixture(scope="module")
def centred(accumulation):
    """The centred line weights, by NumPy from the counts."""
    counts = accumulation.connection_counts.to_numpy(dtype=np.float64)
    norms = np.linalg.norm(counts, axis=1, keepdims=True)
    weights = np.divide(counts, norms, out=np.zeros_like(counts), where=norms > 0)
    return weights - weights.mean(axis=0)


@pytest.fixture
def registry_kept():
    """The registry as it was, whatever a test registers."""
    before = dict(ROTATION_REGISTRY)
    yield
    ROTATION_REGISTRY.clear()
    ROTATION_REGISTRY.update(before)


def promises_orthonormal(rotation) -> bool:
    # A second generalized axis is found on its own target and is in general oblique.
    return not (isinstance(rotation, GeneralizedRotation) and rotation.second_target is not None)


def test_every_registered_rotation_has_an_example():
    assert set(REGISTERED) <= set(EXAMPLES)


@pytest.mark.parametrize("name", CASES)
def test_compute_returns_the_documented_axes(name, accumulation, centred):
    rotation = EXAMPLES[name]()
    connections = list(accumulation.connection_counts.columns)
    given = centred.copy()
    given.setflags(write=False)
    r, eigenvalues, names = rotation.compute(given, accumulation.metadata, connections)
    n_connections = len(connections)
    assert isinstance(r, np.ndarray) and r.dtype == np.float64 and r.ndim == 2
    assert r.shape[0] == n_connections and 1 <= r.shape[1] <= n_connections
    assert np.asarray(eigenvalues).shape == (r.shape[1],)
    assert isinstance(names, list) and all(isinstance(v, str) for v in names)
    assert len(set(names)) == len(names) == r.shape[1]
    np.testing.assert_allclose(np.linalg.norm(r, axis=0), 1.0, atol=1e-10)
    if promises_orthonormal(rotation):
        np.testing.assert_allclose(r.T @ r, np.eye(r.shape[1]), atol=1e-10)
    np.testing.assert_array_equal(given, centred)
    again = rotation.compute(centred.copy(), accumulation.metadata, connections)
    np.testing.assert_array_equal(again[0], r)


@pytest.mark.parametrize("name", CASES)
def test_describe_and_built_from_answer_as_documented(name, accumulation):
    rotation = EXAMPLES[name]()
    assert isinstance(rotation.describe(), str) and rotation.describe()
    assert zu_tav.describe_rotation(rotation) == rotation.describe()
    condition = accumulation.metadata["condition"].to_numpy()
    treated = np.flatnonzero(condition == "treatment")
    control = np.flatnonzero(condition == "control")
    mixed_a, mixed_b = np.arange(0, len(condition), 2), np.arange(1, len(condition), 2)
    metadata = accumulation.metadata
    found = rotation.built_from(0, metadata, treated, control)
    assert type(found) is bool and found is BUILT_FROM_CONDITION[name]
    # Either order of the groups; groups that mix both conditions are not the axis's.
    assert rotation.built_from(0, metadata, control, treated) is found
    assert rotation.built_from(0, metadata, mixed_a, mixed_b) is False
    # The last axis comes from the SVD of what the others leave.
    assert rotation.built_from(5, metadata, treated, control) is False


@pytest.mark.parametrize("name", CASES)
def test_params_are_plain_values_that_rebuild_the_same_axes(name, accumulation, centred):
    rotation = EXAMPLES[name]()
    params = rotation.params()
    assert isinstance(params, dict)
    assert json.loads(json.dumps(params)) == params
    rebuilt = rotation_from_params(REGISTERED_AS.get(name, name),
                                   json.loads(json.dumps(params)))
    assert type(rebuilt) is type(rotation)
    assert rebuilt.params() == params
    connections = list(accumulation.connection_counts.columns)
    first = rotation.compute(centred, accumulation.metadata, connections)
    second = rebuilt.compute(centred, accumulation.metadata, connections)
    np.testing.assert_array_equal(first[0], second[0])
    assert first[2] == second[2]


@pytest.mark.parametrize("name", CASES)
def test_fit_with_a_rotation_equals_fit_with_its_rebuild(name, accumulation, centred):
    rotation = EXAMPLES[name]()
    model = zu_tav.fit(accumulation, rotation=rotation, fit_resamples=20)
    rebuilt = zu_tav.fit(accumulation,
                         rotation=rotation_from_params(REGISTERED_AS.get(name, name),
                                                       rotation.params()),
                         fit_resamples=20)
    for attribute in ("rotation", "points", "nodes", "centroids"):
        pd.testing.assert_frame_equal(getattr(model, attribute), getattr(rebuilt, attribute))
    # The points are the centred line weights times the axes compute gave.
    r, _, names = rotation.compute(centred, accumulation.metadata,
                                   list(accumulation.connection_counts.columns))
    np.testing.assert_allclose(model.points.to_numpy(), centred @ r, atol=1e-12)
    assert model.axes == names


class ConnectionAxes:
    """The connections themselves as axes, in a chosen order: a rotation of the test's own."""

    def __init__(self, order=None):
        self.order = None if order is None else list(order)

    def compute(self, centred, metadata, connections):
        order = self.order or list(connections)
        positions = [connections.index(c) for c in order]
        positions += [j for j in range(len(connections)) if j not in positions]
        r = np.eye(len(connections))[:, positions]
        return r, (centred @ r).var(axis=0, ddof=1), [connections[j] for j in positions]

    def describe(self):
        return "connections" + (f" from {self.order[0]}" if self.order else "")

    def built_from(self, position, metadata, rows_a, rows_b):
        return False

    def params(self):
        return {"order": self.order}


def test_fit_takes_a_rotation_object_of_any_class(accumulation, centred):
    order = ["data & claim", "plan & test"]
    model = zu_tav.fit(accumulation, rotation=ConnectionAxes(order), fit_resamples=20)
    assert model.axes[:2] == order
    columns = list(accumulation.connection_counts.columns)
    np.testing.assert_allclose(model.points["plan & test"], centred[:, columns.index("plan & test")],
                               atol=1e-12)
    assert "rotation=connections from data & claim" in repr(model)
    table = model.compare("condition", "treatment", "control", axes=[order[0]],
                          permutations=99).table
    assert len(table) == 1


@pytest.mark.parametrize("given, missing", [
    (object(), "compute, describe, built_from, params"),
    (type("Half", (), {"compute": lambda self, *a: None, "describe": lambda self: ""})(),
     "built_from, params"),
])
def test_an_object_without_the_methods_is_refused_by_name(accumulation, given, missing):
    with pytest.raises(TypeError) as info:
        zu_tav.fit(accumulation, rotation=given)
    assert str(info.value).endswith(f"{type(given).__name__} has no {missing}")
    assert "(see zu_tav.Rotation)" in str(info.value)


def test_a_class_given_for_a_rotation_object_is_refused(accumulation):
    with pytest.raises(TypeError, match=r"not the class SVDRotation; give SVDRotation\(\.\.\.\)"):
        zu_tav.fit(accumulation, rotation=zu_tav.SVDRotation)


def test_a_registered_rotation_is_fitted_by_name_saved_and_loaded(accumulation, tmp_path,
                                                                  registry_kept):
    rotation = ConnectionAxes(["test & claim"])
    model = zu_tav.fit(accumulation, rotation=rotation, fit_resamples=20)
    with pytest.raises(TypeError, match="ConnectionAxes is not a registered rotation"):
        model.save(tmp_path / "unregistered")
    assert not (tmp_path / "unregistered").exists()

    assert zu_tav.register_rotation("connections", ConnectionAxes) is ConnectionAxes
    by_name = zu_tav.fit(accumulation, rotation="Connections", fit_resamples=20)
    assert by_name.axes == list(accumulation.connection_counts.columns)

    folder = model.save(tmp_path / "model")
    manifest = json.loads((folder / "manifest.json").read_text())
    assert manifest["settings"]["rotation"]["name"] == "connections"
    assert manifest["settings"]["rotation"]["params"] == {"order": ["test & claim"]}
    loaded = zu_tav.load_model(folder)
    pd.testing.assert_frame_equal(loaded.points, model.points)
    assert loaded.settings["rotation"].params() == rotation.params()
    assert zu_tav.describe_rotation(loaded.settings["rotation"]) == "connections from test & claim"

    del ROTATION_REGISTRY["connections"]
    with pytest.raises(ValueError, match=r"was saved with the rotation 'connections', which is "
                                         r"not registered here; register its class"):
        zu_tav.load_model(folder)


@pytest.mark.parametrize("name, cls, error, message", [
    ("svd", ConnectionAxes, ValueError, "the name 'svd' is taken by SVDRotation"),
    ("plain", zu_tav.SVDRotation, ValueError, "SVDRotation is registered as 'svd' already"),
    ("half", type("Half", (), {"compute": lambda self: None}), TypeError,
     "Half has no describe, built_from, params"),
    ("made", ConnectionAxes(), TypeError, "cls must be a class"),
    ("", ConnectionAxes, ValueError, "name must not be empty"),
    (3, ConnectionAxes, TypeError, "name must be a str, not int"),
])
def test_register_rotation_refuses_what_could_not_be_rebuilt(name, cls, error, message,
                                                             registry_kept):
    before = dict(ROTATION_REGISTRY)
    with pytest.raises(error, match=message):
        register_rotation(name, cls)
    assert ROTATION_REGISTRY == before


def test_registering_a_class_again_under_its_name_changes_nothing(registry_kept):
    register_rotation("connections", ConnectionAxes)
    before = dict(ROTATION_REGISTRY)
    assert register_rotation("connections", ConnectionAxes) is ConnectionAxes
    assert ROTATION_REGISTRY == before
