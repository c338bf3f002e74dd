"""Pictures drawn from results: they take the numbers and draw them.

``labels`` (names as drawn, no drawing library), ``palette`` (the colours), ``drawing`` (what
every picture shares), ``layout`` (labels that do not overlap), ``networks``, ``points``,
``window_curve`` and ``trajectory_paths`` (the pictures), ``files`` (saving them) and ``plots``
(every public picture in one place).
"""
