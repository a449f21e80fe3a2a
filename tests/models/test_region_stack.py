import pytest


def test_empty_replay(module):
    assert module._medium_region_stack_transitions([]) == []


def test_nine_distinct_keys_overflow_at_the_ninth(module):
    out = module._medium_region_stack_transitions([(1, k, 1.0) for k in range(9)])
    assert out[:8] == [(0, k, k + 1, 1.0) for k in range(8)]
    assert out[8] == (2, -1, 8, 0.0)
    for item in out:
        assert [type(x) for x in item] == [int, int, int, float]


@pytest.mark.parametrize(
    "crossings, expected",
    [
        # The second crossing of a key leaves and returns the stored value, not its own.
        ([(5, 7, 0.5), (9, 7, 0.25)], [(0, 0, 1, 0.5), (1, 0, 0, 0.5)]),
        # Leaving the outermost region shifts the inner ones down by one place.
        (
            [(1, 11, 1.0), (1, 12, 2.0), (1, 13, 3.0), (1, 11, 0.0), (1, 13, 0.0)],
            [(0, 0, 1, 1.0), (0, 1, 2, 2.0), (0, 2, 3, 3.0), (1, 0, 2, 1.0), (1, 1, 1, 3.0)],
        ),
        # After an overflow an active key still leaves, and the next new key fits.
        (
            [(0, k, 0.0) for k in range(9)] + [(0, 2, 0.0), (0, 100, 0.5)],
            [(0, k, k + 1, 0.0) for k in range(8)] + [(2, -1, 8, 0.0), (1, 2, 7, 0.0), (0, 7, 8, 0.5)],
        ),
        # Lists, tuples and the f32 rounding of the value (0.1 comes back as float32(0.1)).
        ([[3, -4, 0.1]], [(0, 0, 1, 0.10000000149011612)]),
    ],
)
def test_reference_sequences(module, crossings, expected):
    assert module._medium_region_stack_transitions(crossings) == expected


@pytest.mark.parametrize("bad", [[(1, 2, "x")], [(1, 2)], [(1.5, 2, 0.0)], [(1, 2**40, 0.0)], None, 3])
def test_unconvertible_crossings_raise_type_error(module, bad):
    with pytest.raises(TypeError):
        module._medium_region_stack_transitions(bad)


def test_keyword_argument(module):
    assert module._medium_region_stack_transitions(crossings=[(1, 1, 2.0)]) == [(0, 0, 1, 2.0)]
