"""Pictures drawn from results: labels, label layout, plots and picture files."""
