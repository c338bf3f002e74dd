"""The comparison's figure on the page: the two groups' mean networks and their difference,
each pane a picture of its own, so that the page can lay them out side by side or one below
the other and each stays large enough to read.
"""

from __future__ import annotations

from zu_tav.reporting.numbers import format_number

__all__ = ["PANELS", "PANEL_SIZE", "comparison_panels"]

#: The comparison's panes, each its own picture (group a, group b, the difference), and the
#: size of each in inches: three fit across a wide screen with their smallest text (8 points)
#: at 9 CSS pixels or more, and one below the other they fill a narrow one.
PANELS, PANEL_SIZE = ("network_a", "network_b", "network_difference"), (3.9, 4.1)


def comparison_panels(run, part, new_figure) -> None:
    """The comparison's three panes as pictures of their own, for ``part`` (of
    :mod:`zu_tav.reporting.sections`) to write and show: ``run`` writes them, each drawn
    into a figure of ``new_figure(size)``."""
    from zu_tav.pictures.networks import draw_comparison_panels
    from zu_tav.stats.figures import group_difference

    results = run.results
    (by, a, b), alpha = results.groups, results.settings.alpha
    numbers = group_difference(results.model, by, a, b, "report")

    def draw() -> list:
        figures = [new_figure(PANEL_SIZE) for _ in PANELS]
        draw_comparison_panels(figures, results.model, numbers, by, a, b,
                               tests=results.connections.table, alpha=alpha)
        return figures

    pngs = run.pictures(part, PANELS, draw)
    level = format_number(alpha, decimals=2)
    part.panels([
        (pngs[0], f"The mean network of the units with {by} {a}: nodes are codes, a line's "
                  "thickness the mean strength of that connection"),
        (pngs[1], f"The mean network of the units with {by} {b}, on the same scale"),
        (pngs[2], f"The difference of the two mean networks, {a} minus {b}: each connection "
                  "in the colour of the group it is stronger in, as thick as the difference, "
                  f"solid where its q is below {level}")],
        f"The mean networks of {by} {a} and {b}, and their difference, on one scale: a "
        "connection of the same strength is as thick in each. In the difference, "
        f"connections stronger on average among units with {by} {a}, and those stronger "
        f"among {by} {b}, are in the two groups' colours; thickness is the size of the "
        f"difference; connections whose difference has q below {level} are solid, the "
        "others faded.",
        files=", ".join(f"{name}.png" for name in PANELS) + " and their SVG files; all "
              "three in one picture: difference.png, difference.svg")
