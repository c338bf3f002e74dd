"""Compare groups of units: groups named by a unit column, a paired design, tested connections."""

import zu_tav
from zu_tav.datasets import CODES, synthetic_corpus

table = synthetic_corpus(seed=2)
table["session"] = table["conversation"].str[-2:]          # C1, C2, C3: each team's three meetings

# Units are speakers within conversations: a speaker is a unit column, not a metadata column,
# and still names groups. Two speakers of one team, set against each other in every conversation:
acc = zu_tav.accumulate(table, units=["conversation", "speaker"], conversation="conversation",
                        codes=CODES, window_back=3)
model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("speaker", "T01-S1", "T01-S2"))
# MR1 is built from these two speakers, so its paired t and Wilcoxon tests are withheld; the
# permutation test in the full space stands (3 pairs: 8 sign patterns, each taken once).
mr1 = model.compare("speaker", "T01-S1", "T01-S2", axes="MR1", paired_by="conversation")
print(mr1.table[["n_pairs", "difference", "paired_t_p", "permutation_p"]].round(3))

# A paired design: each team's first meeting against its last, one unit per conversation. The pairs
# are the teams, independent of each other (the speakers of a team are not: they share the talk).
acc = zu_tav.accumulate(table, units="conversation", conversation="conversation", codes=CODES,
                        window_back=3)
model = zu_tav.fit(acc)
paired = model.compare("session", "C1", "C3", axes=["SVD1", "SVD2"], paired_by="team")
print(paired.table[["n_pairs", "difference", "paired_t_p", "wilcoxon_p", "d_z",
                    "permutation_p"]].round(3))
changed = zu_tav.compare_connections(model, "session", "C1", "C3", paired_by="team")
print("connections that changed from C1 to C3:", int((changed.table["q_value"] < 0.05).sum()))

# The conditions, tested connection by connection. The conditions were given to whole teams, so
# the teams are the clusters: every statistic is taken on the teams' means and the permutations
# move whole teams (six against six: 924 relabellings, each taken once).
acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=CODES,
                        window_back=3)
model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
top = zu_tav.top_differences(model, "condition", "treatment", "control", k=4, cluster_by="team")
print(top.table[["difference", "ci_lower", "ci_upper", "q_value", "significant"]].round(3)
      .to_string())
axes = model.compare("condition", "treatment", "control", axes=["MR1", "SVD2"], cluster_by="team")
print(axes.table[["n_clusters_a", "t_p", "permutation_p", "permutation_test"]].round(4))
print(f"{axes.design.kind}: smallest reachable p {axes.min_p:.4f}")
