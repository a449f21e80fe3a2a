"""Results compared bit for bit."""

import numpy as np


def assert_same_numbers(got, expected, where="result"):
    """Arrays and numbers equal bit for bit, through dicts and lists; the
    execution record (timings) is left out."""
    if isinstance(expected, dict):
        assert list(got) == list(expected), where
        for key in expected:
            if key != "_execution":
                assert_same_numbers(got[key], expected[key], f"{where}[{key!r}]")
    elif isinstance(expected, (list, tuple)):
        assert len(got) == len(expected), where
        for k, (a, b) in enumerate(zip(got, expected)):
            assert_same_numbers(a, b, f"{where}[{k}]")
    else:
        np.testing.assert_array_equal(got, expected, err_msg=where)
