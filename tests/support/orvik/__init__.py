"""Stand-in for the parts of the ``orvik`` Python package that the native modules import."""
