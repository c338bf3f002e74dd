"""The method's computation: tables, accumulation (pandas and Dask), the window, rotations,
the model (fit, Model) and excerpts. Nothing here tests, draws or writes a page."""
