"""Starting or joining Ray, and who may connect to what kelpra_shard starts.

Ray runs whatever code a client sends it, so a reachable cluster is a machine
anyone can use. A local instance started here therefore:

- has its node address on loopback (127.0.0.1), so every connection between
  its processes stays on this machine. Ray rewrites a loopback node address to
  the machine's external one unless its cluster mode is off, a setting it
  reads when it is first imported: it is set before that import, and on the
  imported module when Ray was imported earlier;
- runs with token authentication (``RAY_AUTH_MODE=token``) and, unless a token
  is configured (``RAY_AUTH_TOKEN`` or ``RAY_AUTH_TOKEN_PATH``), a random token
  kept in this process's environment only, where its workers inherit it, and
  taken out of it when the instance stops. The token is made once per
  process and given to every local instance it starts: Ray reads a token once
  and keeps it for the life of the process, so a second instance with a new
  token would refuse this process's own connection;
- is always a new instance: without an address, ``RAY_ADDRESS`` and clusters
  started on this machine are not joined;
- sends no usage statistics anywhere;
- leaves no process behind when it fails to start: Ray may have started some
  of its processes before the failure and, having no node to stop, would keep
  them until this process exits.

Joining a cluster by address uses that cluster's token, found the way Ray
finds it: ``RAY_AUTH_TOKEN``, the file named by ``RAY_AUTH_TOKEN_PATH``, or
``~/.ray/auth_token`` (``ray get-auth-token`` on the head node prints it).

Indexes share one connection; one that kelpra_shard opened is closed when the
last index using it closes (for a local instance this stops its processes).
"""

from __future__ import annotations

import ipaddress
import logging
import os
import secrets
import signal
import sys
import threading
import time
from typing import Any

_LOOPBACK = "127.0.0.1"
_CLUSTER_MODE = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"

# Ray's settings of a local instance (its _system_config).
LOCAL_CONFIG: dict[str, Any] = {
    # Ray starts its workers at nice 15, below every other process: on a busy
    # machine a shard then waits behind the rest for its core, which costs a
    # search tens of ms. The shards are this instance's work: they run at the
    # niceness of the process that started it.
    "worker_niceness": 0,
    # Ray frees the object store's objects in batches of 100 (or once a
    # second): an add's slices, each freed as soon as its shard has taken it,
    # would otherwise pile up by the hundred, and the store keeps every page
    # it has once used.
    "free_objects_batch_size": 1,
    # Ray starts one idle worker per CPU when the driver connects and keeps
    # idle workers up to the CPU count. Each is a Python process with Ray
    # imported (about 42 MiB), and a shard's actor is a process of its own,
    # so on a node with more CPUs than shards the rest stay idle for the
    # instance's life; so do the workers of the tasks that cut an add's
    # blocks. Workers are started when an actor or a task needs one, and
    # stopped once idle for a second.
    "prestart_worker_first_driver": False,
    "num_workers_soft_limit": 0,
}

_lock = threading.RLock()
_users = 0
_owned = False
_pinned = False


def _loopback(address: str) -> bool:
    host = address.removeprefix("ray://").rsplit(":", 1)[0].strip("[]")
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _keep_loopback() -> None:
    """Keep Ray from rewriting loopback addresses to the external one."""
    os.environ[_CLUSTER_MODE] = "0"
    if "ray" in sys.modules:
        import ray._private.ray_constants as constants

        constants.ENABLE_RAY_CLUSTER = False


_AUTH = ("RAY_AUTH_MODE", "RAY_AUTH_TOKEN")
# The authentication settings a local instance replaced, given back when it
# stops, so that its token does not outlive it and a later join by address
# sees the settings the process had.
_replaced: dict[str, str | None] | None = None
# The token of every local instance this process starts without a configured
# one, made at the first.
_token: str | None = None


def _local_environment() -> None:
    global _replaced, _token
    _replaced = {name: os.environ.get(name) for name in _AUTH}
    os.environ["RAY_AUTH_MODE"] = "token"
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    if not (os.environ.get("RAY_AUTH_TOKEN") or os.environ.get("RAY_AUTH_TOKEN_PATH")):
        if _token is None:
            _token = secrets.token_hex(32)
        os.environ["RAY_AUTH_TOKEN"] = _token
    _keep_loopback()


def _restore_environment() -> None:
    global _replaced
    if _replaced is None:
        return
    for name, value in _replaced.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    _replaced = None


def start(address: str | None = None, *, num_cpus: int | None = None) -> None:
    """Starts a local Ray instance (``address=None``) or joins the cluster at
    ``address``, for the indexes made afterwards, until ``stop()``.

    Indexes start or join on their own when nothing is running; call this to
    choose the local instance's CPU count, or to keep one instance across
    several indexes. Does nothing when Ray is already initialised.
    """
    global _pinned
    with _lock:
        if not _pinned:
            _pinned = _acquire(address, num_cpus)


def stop() -> None:
    """Closes what ``start()`` opened once no index uses it."""
    global _pinned
    with _lock:
        if _pinned:
            _pinned = False
            _release()


def _acquire(address: str | None, num_cpus: int | None = None) -> bool:
    """Takes one use of the Ray connection, opening it when needed. Returns
    whether the connection is one that kelpra_shard opened."""
    global _users, _owned
    with _lock:
        if "ray" in sys.modules:
            import ray

            if ray.is_initialized():
                if _owned:
                    _users += 1
                return _owned
        if address is None:
            _local_environment()
        else:
            os.environ.setdefault("RAY_AUTH_MODE", "token")
            if _loopback(address):
                _keep_loopback()
        import ray

        options: dict[str, Any] = {"logging_level": logging.WARNING}
        if address is None:
            # "local" starts a new instance even where RAY_ADDRESS or a
            # cluster started on this machine would otherwise be joined.
            options.update(
                address="local",
                _node_ip_address=_LOOPBACK,
                include_dashboard=False,
                num_cpus=num_cpus,
                _system_config=dict(LOCAL_CONFIG),
            )
        else:
            options["address"] = address
        before = _children()
        try:
            ray.init(**options)
        except BaseException:
            try:
                if address is None:
                    _stop_started(ray, before)
            finally:
                _restore_environment()
            raise
        _owned = True
        _users += 1
        return True


def _children() -> set[int]:
    """This process's child processes (none where /proc is missing)."""
    me = os.getpid()
    found: set[int] = set()
    try:
        names = os.listdir("/proc")
    except OSError:
        return found
    for name in names:
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat", "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            # The parent's pid is the second field after the parenthesised name.
            if int(stat[stat.rindex(b")") + 2 :].split()[1]) == me:
                found.add(int(name))
    return found


def _stop_started(ray: Any, before: set[int]) -> None:
    """After a failed local start: shuts down what Ray recorded, then stops
    the child processes that appeared during the start (Ray's own, for a
    node it did not record) and reaps them."""
    try:
        ray.shutdown()
    except Exception:
        pass
    started = _children() - before
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in started:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + 3.0
        while started and time.monotonic() < deadline:
            for pid in list(started):
                try:
                    if os.waitpid(pid, os.WNOHANG)[0] == pid:
                        started.discard(pid)
                except ChildProcessError:  # reaped elsewhere
                    started.discard(pid)
            time.sleep(0.02)
        if not started:
            return


def _release() -> None:
    """Gives back one use; the last one closes what kelpra_shard opened."""
    global _users, _owned
    with _lock:
        if not _owned or _users <= 0:
            return
        _users -= 1
        if _users == 0:
            _owned = False
            import ray

            try:
                ray.shutdown()
            finally:
                _restore_environment()


def release_for(owned: bool) -> None:
    """Gives back the use an index took (only counted uses are given back)."""
    if owned:
        _release()
