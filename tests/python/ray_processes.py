"""Helpers for the tests that start Ray processes, and a `ray start` for
loopback nodes.

Processes are found and stopped by id only: a `ray start` runs in a session
of its own, so every process of that node (and every worker it starts)
carries the session id; `ray stop` would stop every Ray process on the
machine by name instead.

Run as a script, this is `ray start` for a node whose address is 127.0.0.1:
Ray refuses to join a cluster with its cluster mode off, and with it on
rewrites a loopback address to the machine's external one; this keeps the
mode on for the command itself and leaves loopback addresses alone, while the
node's processes (started with the mode off) stay on loopback too.
"""

import ipaddress
import os
import signal
import sys
import time

import psutil

LOOPBACK = "127.0.0.1"


def session_members(sid):
    """Process ids whose session is sid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(name))
    return found


def stop_pids(pids, grace=3.0):
    """SIGTERM, then SIGKILL what is left after the grace period; returns the
    pids still alive at the end (none, normally)."""
    procs = []
    for pid in pids:
        try:
            procs.append(psutil.Process(pid))
        except psutil.NoSuchProcess:
            pass
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for p in procs:
            try:
                p.send_signal(sig)
            except psutil.NoSuchProcess:
                pass
        _, procs = psutil.wait_procs(procs, timeout=grace)
        if not procs:
            return []
    return [p.pid for p in procs]


def stop_session(sid):
    """Stops every process of a session, repeating while workers appear."""
    for _ in range(5):
        members = session_members(sid)
        if not members:
            return []
        stop_pids(members)
    return session_members(sid)


def wait_gone(pids, timeout=15.0):
    """The pids still running after up to timeout seconds."""
    deadline = time.monotonic() + timeout
    alive = list(pids)
    while alive and time.monotonic() < deadline:
        alive = [p for p in alive if psutil.pid_exists(p) and psutil.Process(p).status() != psutil.STATUS_ZOMBIE]
        time.sleep(0.1)
    return alive


def addresses(pids):
    """(peers of established TCP connections, local addresses listened on)."""
    peers, listening = set(), set()
    for pid in pids:
        try:
            for c in psutil.Process(pid).net_connections(kind="inet"):
                if c.status == psutil.CONN_ESTABLISHED and c.raddr:
                    peers.add(c.raddr.ip)
                elif c.status == psutil.CONN_LISTEN:
                    listening.add(c.laddr.ip)
        except (psutil.NoSuchProcess, psutil.AccessDenied):
            pass
    return peers, listening


def is_loopback(ip):
    address = ipaddress.ip_address(ip)
    if getattr(address, "ipv4_mapped", None) is not None:
        address = address.ipv4_mapped
    return address.is_loopback


if __name__ == "__main__":
    import ray._private.ray_constants as constants
    import ray._private.services as services

    constants.ENABLE_RAY_CLUSTER = True
    services.resolve_ip_for_localhost = lambda host: host
    from ray.scripts.scripts import main

    sys.argv = ["ray", "start", *sys.argv[1:]]
    main()
