"""Pictures of a fitted model: networks, group differences, points, the window curve, the
trajectories, and saving them.

The pictures are drawn by :mod:`~zu_tav.pictures.networks`, :mod:`~zu_tav.pictures.points`,
:mod:`~zu_tav.pictures.window_curve` and :mod:`~zu_tav.pictures.trajectory_paths`, and saved by
:mod:`~zu_tav.pictures.files`; the numbers they draw come from :mod:`zu_tav.stats.figures`.

Every function draws into the Axes it is given (``ax``) and returns it; with
``ax=None`` it makes a new figure with :func:`matplotlib.pyplot.subplots`.
Nothing is shown or saved: that is the caller's choice (``plt.show()``,
:func:`save_figure`). Undirected edges are one
:class:`~matplotlib.collections.LineCollection` (gid ``"edges"``, one segment per
connection, in the model's connection order); ordered edges are
:class:`~matplotlib.patches.FancyArrowPatch` arrows, each with the connection
label as its gid, pointing from the ground code to the response code; a code's
connection to itself is a loop at its node, sized and coloured by the same rules
as the other connections.

Line widths are proportional to the values drawn, the largest ``MAX_EDGE_WIDTH``
points wide, and no drawn connection is thinner than ``MIN_EDGE_WIDTH`` points, so
that small values stay visible; a value of zero is not drawn. Colours come from
the Okabe-Ito palette (``OKABE_ITO``), which readers with the common forms of
colour blindness tell apart; two groups are blue and vermillion (``GROUP_COLORS``).

Labels (codes, named units) are placed when the figure is drawn, where the final
axes limits and text sizes are known: each goes beside its node at the first free
place, tried in rings of growing distance around it, so that no two labels
overlap and no label covers a node; a label moved away from its node is joined to
it by a thin leader line (the collection with gid ``"leaders"``).

Names taken from the data (codes, groups, units, metadata columns, axes) are
drawn as plain text, so a ``$`` is a dollar sign and never the start of a
formula, and each is cut to ``MAX_LABEL_LENGTH`` characters with an ellipsis
(tables keep names whole).
"""
