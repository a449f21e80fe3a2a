import pytest


@pytest.fixture(params=["trace_cpu", "trace_vk", "trace_nv"])
def trace(request):
    """Each backend module in turn: the reference models are the same in all."""
    return request.getfixturevalue(request.param)


@pytest.fixture
def module(trace):
    """The same backend modules under the name other model tests use."""
    return trace
