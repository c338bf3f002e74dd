"""The colours of every picture and of the report's page, defined once.

The page's script receives them as data, so a group has the same colour in a picture and on
the page. This module imports nothing, so the page can use it without loading matplotlib.
"""

__all__ = ["OKABE_ITO", "GROUP_COLORS", "ALL_UNITS_COLOR", "GROUPS_FIRST", "BEYOND_PALETTE",
           "group_color"]

#: The Okabe-Ito palette: blue, vermillion, bluish green, orange, reddish purple, sky blue,
#: yellow, black; told apart with the common forms of colour blindness.
OKABE_ITO = ("#0072B2", "#D55E00", "#009E73", "#E69F00", "#CC79A7", "#56B4E9", "#F0E442", "#000000")

#: Colours of two groups set against each other: blue for the first, vermillion for the second.
GROUP_COLORS = (OKABE_ITO[0], OKABE_ITO[1])

#: The whole palette with the two groups' colours first: the colours of groups drawn in a
#: chosen order, so that the first two agree with the pictures of two groups.
GROUPS_FIRST = GROUP_COLORS + tuple(c for c in OKABE_ITO if c not in GROUP_COLORS)

#: The colour of what belongs to no group (the network of all units): a grey that no group's
#: colour is, so that the all-units picture is never read as one group's.
ALL_UNITS_COLOR = "#6b6b6b"

#: The colour of the groups after the palette's eight: one grey, so that no colour stands for two
#: groups (the legend names each group).
BEYOND_PALETTE = "#a3a3a3"


def group_color(k: int, palette=GROUPS_FIRST) -> str:
    """The colour of the ``k``-th group (from 0): the palette's, then grey beyond it."""
    return palette[k] if 0 <= k < len(palette) else BEYOND_PALETTE
