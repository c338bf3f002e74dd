"""Draw the documentation's picture: the difference between the demo's two conditions' mean networks.

``python examples/difference_picture.py [FOLDER]`` writes ``FOLDER/difference.png`` (the
current folder by default); the documentation's build runs it into its own folder.
"""

import sys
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
folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path.cwd()
folder.mkdir(parents=True, exist_ok=True)
target = folder / "difference.png"
fig.savefig(target, dpi=100)
print(target)
