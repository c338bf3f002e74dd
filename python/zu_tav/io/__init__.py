"""Reading and writing: the table formats, reading coded tables, CSV tables, output folders
(one atomic write), saved models, and the limits a run checks before it reads."""
