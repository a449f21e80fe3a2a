"""Every refusal text a public callable's docstring names (its Raises
section) is raised by that callable, with the documented exception type and
a message that starts with the text, on each module that documents it
(support/doc_raises.py holds a case per text; the host-emulation build of
_trace_nv runs its cases in a child process)."""

import pathlib
import re

import pytest

import doc_raises
from backend_modules import import_backend

SUPPORT = str(pathlib.Path(doc_raises.__file__).parent)


MODULES = ("_trace_cpu", "_trace_vk", "_trace_nv")


@pytest.fixture(scope="module")
def answers(request):
    """{module: [(label, type name, text, answer)]} (see doc_raises.run),
    each module's run once."""
    found = {}

    def of(module):
        if module not in found:
            if module == "_trace_nv":
                found[module], _ = request.getfixturevalue("nv_emulation").run(f"""
                    sys.path[1:1] = [{SUPPORT!r}]
                    import _trace_nv, doc_raises
                    result = doc_raises.run(_trace_nv)
                """, fixed_passes=False)
            else:
                found[module] = doc_raises.run(import_backend(module))
        return found[module]
    return of


def faults(rows):
    found = []
    for label, kind, text, answer in rows:
        if answer == "not raised here":
            continue
        if answer == "no case":
            found.append(f"{label}: {text!r}: no case raises it")
        elif answer == "returned":
            found.append(f"{label}: {text!r}: its case returned")
        else:
            classes, message = answer
            if kind not in classes:
                found.append(f"{label}: {text!r}: raised {classes[0]}, documented {kind}: {message!r}")
            elif not (re.search if text in doc_raises.PARTS else re.match)(doc_raises.pattern(text), message, re.S):
                found.append(f"{label}: {text!r}: raised {message!r}")
    return found


@pytest.mark.parametrize("module", MODULES)
def test_documented_refusals_are_the_raised_ones(answers, module):
    rows = answers(module)
    assert rows, f"{module}: no documented refusal found"
    found = faults(rows)
    assert not found, f"{len(found)} of {len(rows)}:\n" + "\n".join(found)


def test_every_text_left_to_a_failing_device_is_documented(answers):
    """The list of texts no case raises names only texts a docstring has."""
    left = {text for module in MODULES for _, _, text, answer in answers(module) if answer == "not raised here"}
    assert sorted(set(doc_raises.NOT_RAISED_HERE) - left) == []
