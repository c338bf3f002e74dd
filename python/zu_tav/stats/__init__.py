"""Inference on a fitted model: the study's design (pairs, clusters), the axis and connection
tests, their permutations, distributions, regression and change over time."""
