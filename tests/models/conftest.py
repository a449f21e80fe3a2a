import pytest


@pytest.fixture(params=["trace_cpu", "trace_vk", "trace_nv"])
def module(request):
    """Each backend module in turn: the shared models must behave the same in all three."""
    return request.getfixturevalue(request.param)
