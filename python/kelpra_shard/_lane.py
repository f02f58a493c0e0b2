"""A direct socket from the driver to each shard on its node, for small searches.

An ordinary Ray call costs about a millisecond of the driver's and the
actor's time on top of its work (task submission, its reply through the
raylet, the serialisation of each argument), and a search pays eight of them
where its shards' own walks take a fraction of a millisecond. A shard on the
driver's node therefore also listens on a local socket in a thread of its
own: on Linux a Unix socket of the abstract namespace under a random name
(no file, gone with the process, about a tenth of the cost of a loopback TCP
send), elsewhere TCP on 127.0.0.1 at a port the system picks. The driver
sends a small search down every shard's socket at once and reads the
answers as they come.

Each message is its length (4 bytes, little endian) and a pickle. Both ends
know a secret, 32 random bytes the driver made and gave the shard through Ray
(whose calls carry the cluster's token), and each proves it to the other
before anything is unpickled: the driver sends a fresh challenge, the shard
answers with its own challenge and an HMAC of both and of its address, and
the driver answers the shard's challenge the same way. The secret itself
never crosses the socket, so whatever listens at a shard's address after
the shard is gone (a TCP port taken by another process, say) learns nothing
from a driver that connects, and is never believed, even when it relays to
another shard that knows the same secret.

A lane is only a shortcut: ``exchange`` answers the shards whose socket
answered, and the caller sends the rest (a shard that died, a socket that
broke) through Ray, where a lost shard is reloaded as for any call. A call
interrupted while waiting closes the sockets still owing an answer, so that
a late answer is never read as the next one's; the shard's thread sees its
peer gone at its next look at the cancellation flag, and the lane connects
again at the next search.
"""

from __future__ import annotations

import contextlib
import hashlib
import hmac
import pickle
import secrets
import select
import socket
import struct
import sys
import threading
from collections.abc import Callable, Hashable
from typing import Any, Generic, TypeVar

K = TypeVar("K", bound=Hashable)

_LENGTH = struct.Struct("<I")
SECRET_BYTES = 32
PROOF_BYTES = 32  # an HMAC-SHA256
# Seconds either end waits for the other's part of the handshake: a peer
# that stays silent, or sends part of it, is then taken as no lane.
HANDSHAKE_SECONDS = 5.0
HOST = "127.0.0.1"
# Unix sockets of the abstract namespace (Linux only).
UNIX = sys.platform == "linux"
Address = Any  # a Unix socket's name (str), or (host, port)


def new_secret() -> bytes:
    return secrets.token_bytes(SECRET_BYTES)


def _proof(secret: bytes, side: bytes, address: Address, theirs: bytes, ours: bytes) -> bytes:
    """What one end sends to show it knows the secret: an HMAC of the other
    end's challenge and its own, labelled by its side so that one end's
    proof is never the other's, and by the shard's address, so that a peer
    at one shard's address cannot pass off another shard that knows the
    same secret (the shards whose lanes open together share one) by
    relaying to it."""
    if isinstance(address, str):
        where = address.encode("utf-8", "surrogatepass")
    else:
        where = f"{address[0]}:{address[1]}".encode()
    return hmac.new(secret, side + where + theirs + ours, hashlib.sha256).digest()


def _read(sock: socket.socket, n: int) -> bytes:
    chunks, got = [], 0
    while got < n:
        chunk = sock.recv(n - got)
        if not chunk:
            raise ConnectionError("the peer closed the connection")
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


def send(sock: socket.socket, value: Any) -> None:
    payload = pickle.dumps(value, protocol=5)
    sock.sendall(_LENGTH.pack(len(payload)) + payload)


def _answer(value: Any) -> Any:
    """A shard's answer as it travels; an error that pickle cannot carry
    travels as its text, so that the driver always gets an answer."""
    try:
        pickle.dumps(value, protocol=5)
    except Exception as error:
        failed = value[1] if not value[0] else error
        return False, RuntimeError(f"{type(failed).__name__}: {failed}")
    return value


def receive(sock: socket.socket) -> Any:
    (n,) = _LENGTH.unpack(_read(sock, _LENGTH.size))
    return pickle.loads(_read(sock, n))


def _no_delay(sock: socket.socket) -> None:
    if sock.family != socket.AF_UNIX:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def _readable(socks: list[socket.socket], timeout: float | None = None) -> list[socket.socket]:
    """The sockets with something to read or whose peer is gone, waiting up
    to ``timeout`` seconds for one (None: as long as it takes). Through
    poll() where there is one: select() refuses descriptors from 1024 on,
    which a driver holding many files and connections gives its sockets."""
    if not hasattr(select, "poll"):
        return select.select(socks, [], [], timeout)[0]
    poller = select.poll()
    by_fd = {}
    for sock in socks:
        by_fd[sock.fileno()] = sock
        poller.register(sock, select.POLLIN)
    return [by_fd[fd] for fd, _ in poller.poll(None if timeout is None else timeout * 1000)]


def peer_gone(sock: socket.socket) -> bool:
    """Whether the peer closed its end (or sent something unasked, which a
    driver waiting for an answer never does)."""
    try:
        return bool(_readable([sock], 0))
    except (OSError, ValueError):
        return True


class Server:
    """A shard's end: answers ``handle(request, cancelled)`` for each request
    of each authenticated connection, one thread per connection."""

    def __init__(self, secret: bytes, handle: Callable[[Any, Callable[[], bool]], Any]) -> None:
        self.secret, self.handle = secret, handle
        self.conns: set[socket.socket] = set()
        if UNIX:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.address: Address = "\0kelpra-shard-lane-" + secrets.token_hex(16)
            self.listener.bind(self.address)
            self.listener.listen()
        else:
            self.listener = socket.create_server((HOST, 0))
            self.address = self.listener.getsockname()[:2]
        threading.Thread(target=self._accept, name="kelpra-shard-lane", daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:  # closed
                return
            self.conns.add(conn)
            threading.Thread(target=self._serve, args=(conn,), name="kelpra-shard-lane-conn", daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        with conn:
            try:
                conn.settimeout(HANDSHAKE_SECONDS)
                challenge = _read(conn, SECRET_BYTES)
                ours = secrets.token_bytes(SECRET_BYTES)
                conn.sendall(ours + _proof(self.secret, b"shard", self.address, challenge, ours))
                if not hmac.compare_digest(_read(conn, PROOF_BYTES), _proof(self.secret, b"driver", self.address, ours, challenge)):
                    return
                conn.settimeout(None)
                _no_delay(conn)
                while True:
                    request = receive(conn)
                    try:
                        answer: Any = (True, self.handle(request, lambda: peer_gone(conn)))
                    except Exception as error:  # the driver raises it as the shard's error
                        answer = (False, error)
                    send(conn, _answer(answer))
            except (OSError, EOFError, pickle.UnpicklingError, struct.error):
                return
            finally:
                self.conns.discard(conn)

    def close(self) -> None:
        """Stops listening and ends every connection."""
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the thread in accept()
        self.listener.close()
        for conn in list(self.conns):
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_RDWR)


class Lanes(Generic[K]):
    """The driver's ends: one socket per shard (or replica) that opened a
    lane, connected when first used."""

    def __init__(self) -> None:
        self.addresses: dict[K, tuple[Address, bytes]] = {}
        self.socks: dict[K, socket.socket] = {}

    def known(self, key: K) -> bool:
        return key in self.addresses

    def opened(self, key: K, address: Address, secret: bytes) -> None:
        self.drop(key)
        self.addresses[key] = (address, secret)

    def drop(self, key: K) -> None:
        """Forgets a shard's lane (its actor is gone or replaced)."""
        self.addresses.pop(key, None)
        self._close(key)

    def _close(self, key: K) -> None:
        sock = self.socks.pop(key, None)
        if sock is not None:
            sock.close()

    def _socket(self, key: K) -> socket.socket | None:
        sock = self.socks.get(key)
        if sock is None and key in self.addresses:
            address, secret = self.addresses[key]
            try:
                if isinstance(address, str):
                    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    sock.settimeout(HANDSHAKE_SECONDS)
                    sock.connect(address)
                else:
                    sock = socket.create_connection(tuple(address), timeout=HANDSHAKE_SECONDS)
                _no_delay(sock)
                challenge = secrets.token_bytes(SECRET_BYTES)
                sock.sendall(challenge)
                reply = _read(sock, SECRET_BYTES + PROOF_BYTES)
                theirs = reply[:SECRET_BYTES]
                if not hmac.compare_digest(reply[SECRET_BYTES:], _proof(secret, b"shard", address, challenge, theirs)):
                    raise ConnectionError("the peer at a shard's address does not know its secret")
                sock.sendall(_proof(secret, b"driver", address, theirs, challenge))
                sock.settimeout(None)
            except OSError:
                if sock is not None:
                    sock.close()
                self.addresses.pop(key, None)  # the shard is gone: Ray finds out
                return None
            self.socks[key] = sock
        return sock

    def exchange(self, requests: dict[K, Any]) -> dict[K, Any]:
        """Sends each request down its key's lane and waits for the answers;
        the keys without a lane, or whose lane broke, are missing from the
        answer. An error a shard raised is raised here."""
        waiting: dict[socket.socket, K] = {}
        answers: dict[K, Any] = {}
        try:
            for key, request in requests.items():
                sock = self._socket(key)
                if sock is None:
                    continue
                try:
                    send(sock, request)
                except OSError:
                    self.drop(key)
                    continue
                waiting[sock] = key
            failed: BaseException | None = None
            while waiting:
                for sock in _readable(list(waiting)):
                    key = waiting.pop(sock)
                    try:
                        ok, value = receive(sock)
                    except (OSError, EOFError, pickle.UnpicklingError, struct.error):
                        self.drop(key)
                        continue
                    if ok:
                        answers[key] = value
                    elif failed is None:
                        failed = value
            if failed is not None:
                raise failed
            return answers
        except BaseException:
            for key in waiting.values():  # a late answer must not be read as the next call's
                self._close(key)
            raise

    def close(self) -> None:
        for key in list(self.socks):
            self._close(key)
        self.addresses.clear()
