"""The headers of the device folders must stay compilable for a GPU: they do
not throw, allocate, call virtually or use standard containers."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEVICE_DIRS = ["core/device", "core/shading", "core/transport", "physiology/device"]

RULES = [
    ("throws", re.compile(r"\bthrow\b|#\s*include\s*<stdexcept>")),
    ("allocates", re.compile(r"\bnew\b|\bdelete\b|\b(malloc|calloc|realloc|free)\s*\(|make_(unique|shared)\b")),
    ("calls virtually", re.compile(r"\bvirtual\b")),
    (
        "uses a standard container",
        re.compile(
            r"std::(vector|array|string|map|multimap|set|multiset|unordered_\w+|deque|list|forward_list|function)\b"
            r"|#\s*include\s*<(vector|array|string|map|set|unordered_map|unordered_set|deque|list|forward_list"
            r"|functional|memory)>"
        ),
    ),
]

COMMENT_OR_STRING = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', re.S)


def violations(text):
    """Returns (line, rule) for every forbidden construct outside comments and strings."""
    # Blank comments and strings but keep their newlines, so line numbers hold.
    code = COMMENT_OR_STRING.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    found = []
    for number, line in enumerate(code.splitlines(), start=1):
        found.extend((number, rule) for rule, pattern in RULES if pattern.search(line))
    return found


def device_headers():
    return sorted(p for d in DEVICE_DIRS for p in (ROOT / d).glob("*.h"))


def test_every_device_folder_has_headers():
    for d in DEVICE_DIRS:
        assert list((ROOT / d).glob("*.h")), d


@pytest.mark.parametrize("header", device_headers(), ids=lambda p: str(p.relative_to(ROOT)))
def test_device_header_is_host_free(header):
    assert violations(header.read_text()) == []


@pytest.mark.parametrize(
    "snippet, rule",
    [
        ('if (x) throw std::runtime_error("bad");', "throws"),
        ("#include <stdexcept>", "throws"),
        ("float* p = new float[3];", "allocates"),
        ("void* p = malloc(12);", "allocates"),
        ("auto p = std::make_unique<int>(1);", "allocates"),
        ("virtual float eval() const = 0;", "calls virtually"),
        ("std::vector<float> values;", "uses a standard container"),
        ("std::array<float, 3> v{};", "uses a standard container"),
        ("#include <vector>", "uses a standard container"),
        # Words in comments and strings, and names that merely contain one.
        ("// a new sample is drawn; the old one is thrown away", None),
        ('const char* text = "std::vector is not here";', None),
        ("float free_path = renew(throwaway, virtually);", None),
    ],
)
def test_scanner_flags_host_only_constructs(snippet, rule):
    assert [r for _, r in violations(snippet)] == ([rule] if rule else [])
