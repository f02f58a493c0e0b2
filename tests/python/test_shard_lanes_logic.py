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


def relay(to):
    """A listener on 127.0.0.1 that passes each byte of one connection to
    the address ``to`` and back, knowing no secret; its address."""
    listener = socket.create_server(("127.0.0.1", 0))

    def pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve():
        conn, _ = listener.accept()
        listener.close()
        onward = socket.socket(socket.AF_UNIX if isinstance(to, str) else socket.AF_INET, socket.SOCK_STREAM)
        onward.connect(to)
        threads = [threading.Thread(target=pump, args=pair) for pair in ((conn, onward), (onward, conn))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        conn.close()
        onward.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listener.getsockname()[:2], thread


def test_a_peer_at_a_shards_address_cannot_relay_to_another_shard_that_knows_the_secret():
    # The shards whose lanes open at once share one secret. Whatever listens
    # at a lost shard's address and relays to a live one must not have the
    # live one's answers taken as the lost one's: its rows would count twice
    # and the lost shard's not at all, without a reload.
    secret = _lane.new_secret()
    other = _lane.Server(secret, lambda request, cancelled: "the other shard's answer")
    address, thread = relay(other.address)
    lanes = _lane.Lanes()
    try:
        lanes.opened("lost", address, secret)
        assert lanes.exchange({"lost": 1}) == {}  # left to Ray, which reloads the lost shard
    finally:
        lanes.close()
        thread.join(10)
        other.close()


def impostor(sends):
    """A listener on 127.0.0.1 that takes one connection, sends ``sends``
    and then neither reads nor closes until told; its address and the
    telling."""
    listener = socket.create_server(("127.0.0.1", 0))
    done = threading.Event()

    def serve():
        conn, _ = listener.accept()
        with conn:
            conn.sendall(sends)
            done.wait(30)
        listener.close()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[:2], done


# A peer that answers the driver's challenge with silence, part of a reply,
# or a reply and a frame of its own is no lane: the search goes through Ray
# once the handshake's time is up, and nothing the peer sent is read as an
# answer.
@pytest.mark.parametrize("sends", [b"", bytes(40), bytes(64) + b"\xff\xff\xff\xff" + b"half a frame"])
def test_a_peer_that_stalls_the_handshake_is_no_lane(monkeypatch, sends):
    monkeypatch.setattr(_lane, "HANDSHAKE_SECONDS", 0.5)
    address, done = impostor(sends)
    lanes = _lane.Lanes()
    try:
        lanes.opened("s", address, _lane.new_secret())
        assert lanes.exchange({"s": 1}) == {}
        assert not lanes.known("s") and not lanes.socks
    finally:
        done.set()
        lanes.close()


# The shard's end of the same: a peer that connects and sends part of a
# challenge, or nothing, is hung up on after the handshake's time, and the
# lane's own driver is answered meanwhile.
@pytest.mark.parametrize("sends", [b"", bytes(10)])
def test_a_shard_hangs_up_on_a_peer_that_stalls_and_answers_its_driver(monkeypatch, sends):
    monkeypatch.setattr(_lane, "HANDSHAKE_SECONDS", 0.5)
    server, lanes = echo_lane()
    family = socket.AF_UNIX if isinstance(server.address, str) else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as stalled:
            stalled.settimeout(10)
            stalled.connect(server.address)
            stalled.sendall(sends)
            assert lanes.exchange({"s": 1}) == {"s": ("answer", 1)}
            assert stalled.recv(1) == b""  # hung up on
    finally:
        server.close()
        lanes.close()
