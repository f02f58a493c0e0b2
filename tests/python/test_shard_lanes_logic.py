"""The lanes of kelpra_shard (``_lane``) where the process around them is not
the tests' usual one: a driver whose sockets get descriptors above the
classic select() limit, and a peer at a shard's address that relays to
another shard of the same index."""

import os
import resource
import socket
import threading

import pytest

from kelpra_shard import _lane

from test_shard_index_logic import echo_lane


@pytest.fixture
def high_descriptors():
    """This process with its free descriptors all above 1024, as in a driver
    that holds many files and connections (select() refuses those)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 1200
    if hard != resource.RLIM_INFINITY and hard < want:
        pytest.skip(f"the descriptor limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    held = [os.open(os.devnull, os.O_RDONLY)]
    while held[-1] < 1030:
        held.append(os.dup(held[0]))
    yield
    for fd in held:
        os.close(fd)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("handle, want", [
    (lambda request, cancelled: ("answer", request), ("answer", 1)),  # the driver's wait for the answer
    (lambda request, cancelled: cancelled(), False),  # the shard's look at the cancellation flag
])
def test_a_lane_works_with_descriptors_above_1024(high_descriptors, handle, want):
    server, lanes = echo_lane(handle)
    try:
        assert lanes.exchange({"s": 1}) == {"s": want}
    finally:
        server.close()
        lanes.close()
