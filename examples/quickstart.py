"""Accumulate a small coded conversation and print its connection values."""

import numpy as np

import zu_tav

codes = ["Data", "Claim", "Warrant", "Question"]
# One row per line of the conversation, one column per code (1 = the code occurs).
lines = np.array(
    [
        [1, 0, 0, 1],
        [0, 1, 0, 0],
        [1, 1, 1, 0],
        [0, 0, 1, 1],
        [1, 0, 1, 0],
    ],
    dtype=float,
)

# Each line is connected with itself and the line before it (a window of 2 lines).
values = zu_tav.accumulate_stanza(lines, window_back=2, binary=False)
from_, to = zu_tav.undirected_connection_key(len(codes))
labels = [f"{codes[a]} & {codes[b]}" for a, b in zip(from_, to)]

width = max(len(label) for label in labels)
print(f"{'connection':<{width}}" + "".join(f"{'line ' + str(i):>8}" for i in range(len(lines))))
for column, label in enumerate(labels):
    print(f"{label:<{width}}" + "".join(f"{v:>8.0f}" for v in values[:, column]))
