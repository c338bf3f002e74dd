"""The report: number formats, the page and its templates, its sections, the methods
paragraph, the exploration and the notebook displays."""
