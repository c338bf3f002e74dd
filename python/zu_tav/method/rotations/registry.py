"""The rotations by name: the registry that :func:`zu_tav.fit` and saved models read.

:func:`register_rotation` gives a rotation class a name. :func:`check_rotation` turns
what :func:`zu_tav.fit` was given into a rotation object: a registered name builds its
class with no settings, and any object with the methods of
:class:`~zu_tav.method.rotations.protocol.Rotation` is taken as it is. A saved model
keeps its rotation's registered name (:func:`rotation_name`) and ``params()``, and
:func:`rotation_from_params` rebuilds it.
"""

from __future__ import annotations

from typing import Any

from zu_tav.method.rotations.generalized import GeneralizedRotation
from zu_tav.method.rotations.means import MeansRotation
from zu_tav.method.rotations.named import NamedAxes
from zu_tav.method.rotations.protocol import ROTATION_METHODS, missing_methods
from zu_tav.method.rotations.svd import SVDRotation

__all__ = ["ROTATIONS", "ROTATION_REGISTRY", "register_rotation", "registered_class",
           "rotation_name", "rotation_from_params", "check_rotation", "describe_rotation"]

#: The built-in rotation classes.
ROTATIONS = (SVDRotation, MeansRotation, GeneralizedRotation, NamedAxes)

#: The rotations by name: a saved model's manifest names its rotation's class by its
#: entry here, and ``fit(rotation=name)`` builds that class with no settings. Each class
#: is rebuilt from its ``params()`` by ``from_params`` where it has one, else by calling
#: it with the parameters as keywords. :func:`register_rotation` adds to it.
ROTATION_REGISTRY: dict = {}


def _names() -> str:
    return ", ".join(repr(name) for name in ROTATION_REGISTRY)


def register_rotation(name: str, cls: type) -> type:
    """Register a rotation class by name, for ``fit(rotation=name)`` and for saved models.

    Parameters
    ----------
    name : str
        The name: ``fit(rotation=name)`` builds ``cls()``, and a saved model's
        manifest names the rotation by it. Names are matched without regard to case.
    cls : type
        A class whose instances have the methods of
        :class:`~zu_tav.method.rotations.protocol.Rotation`. A model fitted with one
        is rebuilt from its ``params()`` by ``cls.from_params(params)`` where the
        class has that method, else by ``cls(**params)``.

    Returns
    -------
    type
        ``cls``, so that the call can stand where the class is defined.

    Raises
    ------
    TypeError
        ``name`` is not a str, or ``cls`` is not a class or lacks one of the methods.
    ValueError
        An empty name, a name taken by another class, or a class registered under
        another name. Registering a class again under its own name changes nothing.

    Examples
    --------
    >>> import numpy as np
    >>> class Identity:
    ...     def compute(self, centred, metadata, connections):
    ...         n = len(connections)
    ...         return np.eye(n), np.zeros(n), [f"I{j + 1}" for j in range(n)]
    ...     def describe(self):
    ...         return "identity"
    ...     def built_from(self, position, metadata, rows_a, rows_b):
    ...         return False
    ...     def params(self):
    ...         return {}
    >>> register_rotation("identity", Identity) is Identity
    True
    >>> type(check_rotation("identity")).__name__, rotation_name(Identity())
    ('Identity', 'identity')
    >>> del ROTATION_REGISTRY["identity"]
    """
    op = "register_rotation"
    if not isinstance(name, str):
        raise TypeError(f"{op}: name must be a str, not {type(name).__name__}")
    if not name.strip():
        raise ValueError(f"{op}: name must not be empty")
    if not isinstance(cls, type):
        raise TypeError(f"{op}: cls must be a class whose instances are rotations, not "
                        f"{type(cls).__name__}")
    missing = missing_methods(cls)
    if missing:
        raise TypeError(f"{op}: {cls.__name__} has no {', '.join(missing)}; a rotation class "
                        f"needs the methods {', '.join(ROTATION_METHODS)} "
                        "(see zu_tav.Rotation)")
    taken = registered_class(name)
    if taken is cls and rotation_name_of_class(cls) == name:
        return cls
    if taken is not None:
        raise ValueError(f"{op}: the name {name!r} is taken by {taken.__name__}; choose another")
    for other, registered in ROTATION_REGISTRY.items():
        if registered is cls:
            raise ValueError(f"{op}: {cls.__name__} is registered as {other!r} already")
    ROTATION_REGISTRY[name] = cls
    return cls


def registered_class(name: str):
    """The class registered as ``name`` (matched without regard to case), or None.

    Parameters
    ----------
    name : str
        A rotation name.

    Returns
    -------
    type or None

    Examples
    --------
    >>> registered_class("SVD").__name__, registered_class("pca")
    ('SVDRotation', None)
    """
    if name in ROTATION_REGISTRY:
        return ROTATION_REGISTRY[name]
    folded = name.casefold()
    return next((cls for key, cls in ROTATION_REGISTRY.items() if key.casefold() == folded), None)


def rotation_name_of_class(cls: type):
    """The name ``cls`` is registered as, or None (its subclasses are not registered by it)."""
    return next((name for name, registered in ROTATION_REGISTRY.items() if registered is cls),
                None)


def rotation_name(rotation) -> str:
    """The registry name of a rotation object.

    Parameters
    ----------
    rotation : object
        A rotation.

    Returns
    -------
    str

    Raises
    ------
    TypeError
        An object whose class is not registered (a subclass is not one: its own
        settings could not be rebuilt from its parent's).

    Examples
    --------
    >>> rotation_name(MeansRotation("condition", "treatment", "control"))
    'means'
    """
    name = rotation_name_of_class(type(rotation))
    if name is None:
        raise TypeError(f"{type(rotation).__name__} is not a registered rotation "
                        f"({', '.join(c.__name__ for c in ROTATION_REGISTRY.values())}); "
                        "a model fitted with it cannot be saved until its class is registered "
                        "with zu_tav.register_rotation(name, cls)")
    return name


def rotation_from_params(name: str, params: dict):
    """The registered rotation ``name`` rebuilt from its ``params()``.

    Parameters
    ----------
    name : str
        A registered name.
    params : dict
        What the rotation's ``params()`` gave.

    Returns
    -------
    object
        The rotation.

    Raises
    ------
    ValueError
        A name that is not registered.

    Examples
    --------
    >>> rotation = MeansRotation("condition", "treatment", "control")
    >>> rotation_from_params("means", rotation.params()) == rotation
    True
    """
    cls = registered_class(name) if isinstance(name, str) else None
    if cls is None:
        raise ValueError(f"unknown rotation {name!r}; the registered rotations are {_names()}")
    if hasattr(cls, "from_params"):
        return cls.from_params(params)
    return cls(**params)


def check_rotation(rotation, op: str = "fit", name: str = "rotation") -> Any:
    """The rotation object of a choice: a registered name, or an object with the four methods.

    Parameters
    ----------
    rotation : str or object
        A registered name (built with no settings) or a rotation object.
    op, name : str
        The operation and the argument named in a refusal.

    Returns
    -------
    object
        The rotation.

    Raises
    ------
    TypeError
        An object that lacks one of the methods, or a class given for an object.
    ValueError
        A name that is not registered, or whose class needs settings.

    Examples
    --------
    >>> check_rotation("svd")
    SVDRotation()
    """
    if isinstance(rotation, str):
        return _built_by_name(rotation, op, name)
    if isinstance(rotation, type):
        raise TypeError(f"{op}: {name} must be a rotation object, not the class "
                        f"{rotation.__name__}; give {rotation.__name__}(...)")
    missing = missing_methods(rotation)
    if missing:
        raise TypeError(f"{op}: {name} must be a registered rotation name ({_names()}) or an "
                        f"object with the methods {', '.join(ROTATION_METHODS)} "
                        f"(see zu_tav.Rotation); {type(rotation).__name__} has "
                        f"no {', '.join(missing)}")
    return rotation


def _built_by_name(text: str, op: str, name: str):
    """The registered class of ``text`` built with no settings."""
    cls = registered_class(text)
    if cls is None:
        raise ValueError(f"{op}: unknown rotation {text!r}; the registered rotations are "
                         f"{_names()}: give one of them or a rotation object")
    try:
        return cls()
    except (TypeError, ValueError) as error:
        raise ValueError(f"{op}: {name}={text!r} needs settings that a name cannot give "
                         f"({error}); give a {cls.__name__}(...) instead") from None


def describe_rotation(choice) -> str:
    """A short description of a rotation choice, for summaries, reports and logs.

    Parameters
    ----------
    choice : str or rotation
        A rotation as :func:`fit` takes it (a model keeps it in
        ``model.settings["rotation"]``): a registered name or a rotation object.

    Returns
    -------
    str
        The rotation's ``describe()``: ``"svd"``, ``"means: condition 'treatment' vs
        'control'"``, ``"generalized: condition adjusted for experience"``,
        ``"named axes"`` or what another rotation says.

    Raises
    ------
    TypeError
        ``choice`` is not a rotation.
    ValueError
        A name that is not registered, or whose class needs settings.

    Examples
    --------
    >>> describe_rotation("svd")
    'svd'
    >>> describe_rotation(MeansRotation("condition", "treatment", "control"))
    "means: condition 'treatment' vs 'control'"
    """
    return check_rotation(choice, "describe_rotation", "choice").describe()


register_rotation("svd", SVDRotation)
register_rotation("means", MeansRotation)
register_rotation("generalized", GeneralizedRotation)
register_rotation("named", NamedAxes)
