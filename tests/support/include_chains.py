"""Follows the #include lines of the project's C++ sources (paths from the
repository root) to find which outside headers a source reaches."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def include_chain(path, reaches, root=ROOT, seen=None):
    """Returns the include chain from path to the first <header> for which
    reaches(header) is true, or None."""
    seen = set() if seen is None else seen
    if path in seen or not path.is_file():
        return None
    seen.add(path)
    for kind, name in INCLUDE.findall(path.read_text()):
        if kind == "<":
            if reaches(name):
                return [name]
            continue
        chain = include_chain(root / name, reaches, root, seen)
        if chain:
            return [name] + chain
    return None
