"""Draw the README's picture: the difference between the demo's two conditions' mean networks.

Run from the repository's root: ``python examples/difference_picture.py`` writes
``docs/difference.png``.
"""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402

import zu_tav  # noqa: E402
from zu_tav.datasets import CODES, synthetic_corpus  # noqa: E402

table = synthetic_corpus()
acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=CODES,
                        window_back=2, text="text")
model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))

fig, ax = plt.subplots(figsize=(6.4, 5.6), layout="constrained")
zu_tav.plot_difference(model, "condition", "treatment", "control", ax=ax)
target = Path(__file__).resolve().parent.parent / "docs" / "difference.png"
fig.savefig(target, dpi=100)
print(target)
