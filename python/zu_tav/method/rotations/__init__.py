"""The rotations: how :func:`zu_tav.fit` turns the centred line weights into axes.

A rotation is any object with the methods of :class:`Rotation` (``compute``,
``describe``, ``built_from`` and ``params``). The built-in ones, each in a module of
its own, are registered by name: ``"svd"`` (:class:`SVDRotation`, the principal axes),
``"means"`` (:class:`MeansRotation`, axes through the means of two groups),
``"generalized"`` (:class:`GeneralizedRotation`, the direction a metadata column
explains once covariates are accounted for) and ``"named"`` (:class:`NamedAxes`, axes
given by the analyst). :func:`register_rotation` adds another, so that
``fit(rotation=name)`` builds it and a model fitted with it can be saved and loaded.
"""

from zu_tav.method.rotations.axes import SIGN_TIE_TOLERANCE
from zu_tav.method.rotations.generalized import GeneralizedRotation, covariate_block
from zu_tav.method.rotations.means import MeansRotation
from zu_tav.method.rotations.named import NamedAxes
from zu_tav.method.rotations.protocol import AxisGroups, Rotation, missing_methods
from zu_tav.method.rotations.registry import (
    ROTATION_REGISTRY,
    ROTATIONS,
    check_rotation,
    describe_rotation,
    register_rotation,
    registered_class,
    rotation_from_params,
    rotation_name,
)
from zu_tav.method.rotations.svd import SVDRotation

__all__ = [
    "Rotation",
    "register_rotation",
    "registered_class",
    "ROTATION_REGISTRY",
    "ROTATIONS",
    "SVDRotation",
    "MeansRotation",
    "GeneralizedRotation",
    "NamedAxes",
    "AxisGroups",
    "describe_rotation",
    "check_rotation",
    "rotation_name",
    "rotation_from_params",
    "missing_methods",
    "covariate_block",
    "SIGN_TIE_TOLERANCE",
]
