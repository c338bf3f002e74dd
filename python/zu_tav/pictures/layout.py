"""Labels that do not overlap: each placed beside its node or point when the figure is drawn.

Labels (codes, named units) are placed at draw time, where the final axes limits and text
sizes are known: each goes beside its anchor at the first free place, tried in rings of
growing distance around it, so that no two labels overlap and no label covers a node; a
label moved away from its node is joined to it by a thin leader line (the collection with
gid ``"leaders"``).
"""

from __future__ import annotations

from typing import Any, List

import numpy as np
from matplotlib.collections import LineCollection
from matplotlib.patheffects import withStroke
from matplotlib.transforms import Affine2D, IdentityTransform

from zu_tav.pictures.labels import shorten

__all__ = ["LabelLayout", "layout_of", "add_labels"]


class LabelLayout(LineCollection):
    """The leader lines of an Axes' labels; drawing them first places the labels.

    Each label belongs to an anchor (a node or a point) drawn as a disc of a given radius
    in points; other marks that labels must leave free (group means) are discs without a
    label. At draw time, with the final limits and the renderer's text sizes, every label
    takes the first place around its anchor where its box meets no placed label and no
    disc, trying rings of growing distance (a place inside the Axes first).
    """

    RINGS = 12

    def __init__(self):
        super().__init__([], colors="0.1", linewidths=0.8, zorder=3.5, gid="leaders",
                         transform=IdentityTransform(),
                         path_effects=[withStroke(linewidth=2.4, foreground="white")])
        self.texts: List[Any] = []
        self.anchors = np.empty((0, 2))
        self.radii = np.empty(0)
        self.marks = np.empty((0, 2))
        self.mark_radii = np.empty(0)

    def avoid(self, marks: np.ndarray, radius_points: float) -> None:
        """Keep labels off these marks (data coordinates), discs of the given radius."""
        marks = np.asarray(marks, dtype=np.float64).reshape(-1, 2)
        self.marks = np.vstack([self.marks, marks])
        self.mark_radii = np.concatenate([self.mark_radii, np.full(len(marks), float(radius_points))])

    def add(self, texts, anchors: np.ndarray, radius_points: float) -> None:
        """Place these texts beside their anchors (data coordinates), discs of the given radius."""
        self.texts += list(texts)
        self.anchors = np.vstack([self.anchors, np.asarray(anchors, dtype=np.float64).reshape(-1, 2)])
        self.radii = np.concatenate([self.radii, np.full(len(texts), float(radius_points))])

    def draw(self, renderer):
        if self.get_visible():
            self.set_segments(self._place(renderer))
        super().draw(renderer)

    def _place(self, renderer) -> list:
        ax = self.axes
        px = renderer.points_to_pixels(1.0)
        centres = ax.transData.transform(np.vstack([self.anchors, self.marks]))
        radii = np.concatenate([self.radii, self.mark_radii]) * px
        pad = 2.5 * px
        frame = ax.bbox.extents
        boxes = np.empty((0, 4))
        leaders = []
        for i, text in enumerate(self.texts):
            text.set_transform(ax.transData)
            text.set_position(self.anchors[i])
            text.set_horizontalalignment("center")
            text.set_verticalalignment("center")
            if not text.get_visible() or not np.all(np.isfinite(centres[i])):
                continue
            extent = text.get_window_extent(renderer)
            half = np.array([extent.width, extent.height]) / 2
            box, led = self._free_place(i, centres[i], radii[i], half, pad, boxes, centres, radii,
                                        frame)
            boxes = np.vstack([boxes, box])
            middle = (box[:2] + box[2:]) / 2
            offset = middle - centres[i]
            text.set_transform(ax.transData + Affine2D().translate(*offset))
            nearest = np.clip(centres[i], box[:2], box[2:])
            towards = nearest - centres[i]
            length = float(np.hypot(*towards))
            # A label that had to move away from its node gets a line back to it.
            if led and length > radii[i]:
                leaders.append([centres[i] + towards / length * radii[i], nearest])
        return leaders

    def _free_place(self, i, centre, radius, half, pad, boxes, centres, radii, frame):
        """The first free box around anchor ``i`` and whether it needs a leader line.

        Free means meeting no placed label and no anchor's disc. Three passes, each looser:
        a box inside the Axes whose nearest anchor is its own, then any box inside the Axes,
        then any box at all. A box past the first ring, or nearer another anchor than its
        own, needs a leader line to say whose it is.
        """
        fallback, fewest = None, None
        for strict in (2, 1, 0):
            for ring in range(self.RINGS):
                distance = radius + pad + ring * 1.2 * half[1]
                count = 8 if ring == 0 else 16
                # right, left, up, down first, then the diagonals and between them
                angles = np.concatenate([[0, np.pi, np.pi / 2, -np.pi / 2],
                                         np.linspace(0, 2 * np.pi, count, endpoint=False)])
                directions = np.stack([np.cos(angles), np.sin(angles)], axis=1)
                directions[np.abs(directions) < 1e-9] = 0.0
                middles = centre + directions * distance + np.sign(directions) * half
                candidates = np.hstack([middles - half, middles + half])
                blocked, gaps = self._collisions(candidates, pad, boxes, centres, radii)
                own = gaps[:, i] <= gaps[:, :len(self.texts)].min(axis=1) + 1e-9
                inside = ((candidates[:, 0] >= frame[0]) & (candidates[:, 1] >= frame[1])
                          & (candidates[:, 2] <= frame[2]) & (candidates[:, 3] <= frame[3]))
                free = (blocked == 0) & (inside | (strict < 1)) & (own | (strict < 2))
                if free.any():
                    k = int(np.argmax(free))
                    return candidates[k], ring > 0 or not own[k]
                k = int(np.argmin(blocked))
                if fewest is None or blocked[k] < fewest:
                    fallback, fewest = candidates[k], blocked[k]
        return fallback, True

    @staticmethod
    def _collisions(candidates, pad, boxes, centres, radii):
        """How many placed labels (kept ``pad`` apart) and anchor discs each candidate meets,
        and each candidate's distance to every anchor."""
        grown = candidates + np.array([-pad, -pad, pad, pad])
        hits = np.zeros(len(candidates), dtype=np.int64)
        if len(boxes):
            hits += ((grown[:, None, 0] < boxes[None, :, 2]) & (grown[:, None, 2] > boxes[None, :, 0])
                     & (grown[:, None, 1] < boxes[None, :, 3])
                     & (grown[:, None, 3] > boxes[None, :, 1])).sum(axis=1)
        # A label is placed ``pad`` off its own disc, so the discs are checked without the pad.
        nearest = np.clip(centres[None, :, :], candidates[:, None, :2], candidates[:, None, 2:])
        gaps = np.hypot(*(nearest - centres[None, :, :]).transpose(2, 0, 1))
        hits += (gaps < radii[None, :]).sum(axis=1)
        return hits, gaps


def layout_of(ax) -> LabelLayout:
    """The label layout of ``ax``, added to it the first time."""
    for collection in ax.collections:
        if isinstance(collection, LabelLayout):
            return collection
    layout = LabelLayout()
    ax.add_collection(layout, autolim=False)
    return layout


def add_labels(ax, names, anchors: np.ndarray, radius_points: float, gid: str, fontsize: float):
    """Name each anchor (data coordinates, a disc of ``radius_points``) beside it: the texts,
    shortened and drawn as plain text, placed by the Axes' label layout."""
    # A light backing keeps a label readable where edges run under it.
    backing = dict(boxstyle="square,pad=0.1", facecolor="white", edgecolor="none", alpha=0.75)
    texts = [ax.text(x, y, shorten(name), fontsize=fontsize, zorder=4, parse_math=False, gid=gid,
                     ha="center", va="center", clip_on=False, bbox=backing)
             for name, (x, y) in zip(names, anchors)]
    layout_of(ax).add(texts, anchors, radius_points)
    return texts
