"""The defaults and bounds that several public functions share, each written once.

The analysis's settings (:mod:`zu_tav.analysis`), the group tests, the report and the
pictures take their defaults from here, so that the command line and every Python
function agree.
"""

#: Permutations of the group tests.
PERMUTATIONS = 10_000
#: The false discovery rate below which a connection counts as different.
ALPHA = 0.05
#: The level of the intervals.
CONF_LEVEL = 0.95
#: The PNG pictures' resolution, and its bounds.
DPI = 200
DPI_LOW, DPI_HIGH = 10, 1200
#: Lines of talk shown per connection that differs most.
EXCERPTS = 3
#: Connections that differ most that get excerpts.
TOP = 3
