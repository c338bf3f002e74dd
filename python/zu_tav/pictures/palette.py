"""The colours of every picture and of the report's page, defined once.

The page's script receives them as data, so a group has the same colour in a picture and on
the page. This module imports nothing, so the page can use it without loading matplotlib.
"""

__all__ = ["OKABE_ITO", "GROUP_COLORS"]

#: The Okabe-Ito palette: blue, vermillion, bluish green, orange, reddish purple, sky blue,
#: yellow, black; told apart with the common forms of colour blindness.
OKABE_ITO = ("#0072B2", "#D55E00", "#009E73", "#E69F00", "#CC79A7", "#56B4E9", "#F0E442", "#000000")

#: Colours of two groups set against each other: blue for the first, vermillion for the second.
GROUP_COLORS = (OKABE_ITO[0], OKABE_ITO[1])
