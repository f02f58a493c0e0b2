"""kelpra_shard's connections on real Ray clusters on this machine: who may
connect to a local instance, instances one after another in one process, the
documented `ray start`, and a cluster of two nodes on loopback.

The tests of the default start, of instances one after another and of a
two-node cluster run their driver in a child process, since a process holds
one Ray connection at a time; each stops every process it started, by id.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
import psutil
import pytest

from kelpra_shard import ShardedFlatIndex

import ray_processes as procs

pytestmark = pytest.mark.ray_cluster

HERE = Path(__file__).parent


def run_child(code, timeout=90, env=None, stderr_too=False):
    """Runs a driver script in a child process of its own session; returns
    its stdout (with its stderr: ``stderr_too``). Whatever the child leaves
    running is stopped (and fails the test)."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=HERE,
        env=env,
        start_new_session=True,
    )
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        left = procs.stop_session(child.pid) if procs.session_members(child.pid) else []
    assert child.returncode == 0, err[-3000:]
    assert left == []
    return (out, err) if stderr_too else out


# -- who may connect ---------------------------------------------------------------


def test_local_instance_is_loopback_only_with_token_auth(cluster, tmp_path):
    ray = cluster
    assert os.environ["RAY_AUTH_MODE"] == "token"
    assert {n["NodeManagerAddress"] for n in ray.nodes()} == {procs.LOOPBACK}
    with ShardedFlatIndex(2, shards=2, path=tmp_path) as index:
        index.add([[0, 0], [1, 1]])
        pids = [p.pid for p in psutil.Process().children(recursive=True)] + [os.getpid()]
        peers, listening = procs.addresses(pids)
        assert peers and all(procs.is_loopback(ip) for ip in peers), peers
        assert listening and all(procs.is_loopback(ip) for ip in listening), listening
    # A client with a wrong token is refused by the cluster.
    address = ray.get_runtime_context().gcs_address
    env = dict(os.environ, RAY_AUTH_TOKEN="0" * 64)
    out = run_child(
        f"""
        import ray
        try:
            ray.init(address={address!r}, logging_level="ERROR")
        except ray.exceptions.AuthenticationError as error:
            print("refused:", error)
        else:
            print("connected")
        """,
        env=env,
        timeout=60,
    )
    assert out.startswith("refused:") and "InvalidAuthToken" in out


def test_default_start_and_close_leave_no_process_behind(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path))
    for name in ("RAY_AUTH_TOKEN", "RAY_AUTH_TOKEN_PATH", "RAY_AUTH_MODE"):
        env.pop(name, None)
    env["RAY_ADDRESS"] = "127.0.0.1:1"  # without an address, not joined: a new local instance starts
    out = run_child(
        """
        import os, psutil, threading
        import tempfile
        from kelpra_shard import ShardedFlatIndex
        # Its folder in the test's own home (the default is one in the system's temporary folder).
        index = ShardedFlatIndex(2, shards=2, path=tempfile.mkdtemp(dir=os.environ["HOME"]))   # starts a local Ray instance
        import ray
        index.add([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]])
        print(index.search([0, 0], 2), index.search([2, 2], 1))
        print(os.environ["RAY_AUTH_MODE"], len(os.environ["RAY_AUTH_TOKEN"]))
        print(sorted({n["NodeManagerAddress"] for n in ray.nodes()}))
        started = [p.pid for p in psutil.Process().children(recursive=True)]
        index.close()
        print(ray.is_initialized(), len(started) > 0, "RAY_AUTH_TOKEN" in os.environ, "RAY_AUTH_MODE" in os.environ)
        _, alive = psutil.wait_procs([psutil.Process(p) for p in started if psutil.pid_exists(p)], timeout=15)
        print("left", [p.pid for p in alive], [t.name for t in threading.enumerate()])
        """,
        env=env,
    )
    # The token lived in the process only: nothing was written to disk.
    assert not (tmp_path / ".ray" / "auth_token").exists()
    assert out.splitlines() == [
        "(array([0, 1]), array([0.        , 1.41421356])) (array([2]), array([0.]))",
        "token 64",
        "['127.0.0.1']",
        "False True False False",
        "left [] ['MainThread']",
    ]


def test_two_node_cluster_on_loopback_gives_the_exact_results_with_replicas_on_both_nodes():
    # Ray's socket paths must fit in 107 bytes: a short temp dir of its own.
    temp_dir = tempfile.mkdtemp(prefix="kelpra-ray-", dir="/tmp")
    token = os.urandom(32).hex()
    env = dict(os.environ, RAY_AUTH_MODE="token", RAY_AUTH_TOKEN=token, RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0")
    env.pop("RAY_ADDRESS", None)
    port = free_port()
    common = ["--num-cpus=2", "--disable-usage-stats", f"--node-ip-address={procs.LOOPBACK}"]
    sessions = []
    try:
        head = subprocess.Popen(
            [sys.executable, "-m", "ray.scripts.scripts", "start", "--head", f"--port={port}",
             f"--temp-dir={temp_dir}", "--include-dashboard=false", *common],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
        )
        sessions.append(head.pid)
        out, _ = head.communicate(timeout=120)
        assert head.returncode == 0, out[-3000:]
        address = f"{procs.LOOPBACK}:{port}"
        worker = subprocess.Popen(
            [sys.executable, str(HERE / "ray_processes.py"), f"--address={address}",
             *common],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
        )
        sessions.append(worker.pid)
        out, _ = worker.communicate(timeout=120)
        assert worker.returncode == 0, out[-3000:]
        driver = run_child(
            f"""
            import tempfile
            import numpy as np, psutil
            from kelpra_index import FlatIndex
            from kelpra_shard import ShardedFlatIndex
            x = np.random.default_rng(9).integers(-1, 2, size=(600, 4)).astype(np.float64)
            whole = FlatIndex(4)
            whole.add(x, metadata={{"odd": [i % 2 == 1 for i in range(600)]}})
            for shards, replicas in ((4, 1), (2, 2)):
                with tempfile.TemporaryDirectory() as folder:
                    with ShardedFlatIndex(4, address={address!r}, shards=shards, replicas=replicas, path=folder) as index:
                        import ray
                        nodes = ray.nodes()
                        index.add(x, metadata={{"odd": [i % 2 == 1 for i in range(600)]}})
                        same = True
                        for _ in range(4):  # reads on either replica
                            got, want = index.search(x[:30], 50, filter={{"odd": True}}), whole.search(x[:30], 50, filter={{"odd": True}})
                            same = same and (got[0] == want[0]).all() and got[1].tobytes() == want[1].tobytes()
                        raylets = [[psutil.Process(p).ppid() for p in index._pids(r)] for r in range(replicas)]
                        apart = all(len(set(pair)) == 2 for pair in zip(*raylets)) if replicas == 2 else None
                        print(len(nodes), sorted({{n["NodeManagerAddress"] for n in nodes}}), same, len(set(sum(raylets, []))), apart)
            """,
            env=env,
        )
        assert driver.splitlines() == ["2 ['127.0.0.1'] True 2 None", "2 ['127.0.0.1'] True 2 True"]
        members = [pid for sid in sessions for pid in procs.session_members(sid)]
        peers, listening = procs.addresses(members)
        assert peers and all(procs.is_loopback(ip) for ip in peers), peers
        assert all(procs.is_loopback(ip) for ip in listening), listening
    finally:
        left = [pid for sid in sessions for pid in procs.stop_session(sid)]
        shutil.rmtree(temp_dir, ignore_errors=True)
    assert left == []


def documented_ray_commands():
    """The shell blocks of the README and docs that start Ray, each as a list
    of its commands, every distinct block once."""
    import re

    blocks = []
    for path in [HERE.parent.parent / "README.md", *sorted((HERE.parent.parent / "docs").glob("*.md"))]:
        for m in re.finditer(r"^( *)```sh\n(.*?)^ *```", path.read_text(), re.M | re.S):
            lines = [line.strip() for line in m.group(2).splitlines() if line.strip()]
            if any("ray start" in line for line in lines) and lines not in blocks:
                blocks.append(lines)
    return blocks


def test_the_documented_ray_start_keeps_the_cluster_on_loopback(tmp_path):
    blocks = documented_ray_commands()
    assert blocks
    for commands in blocks:
        # Nothing but a token and a head: no `ray stop`, which stops every
        # Ray process on the machine by name.
        assert all(c == "ray get-auth-token --generate" or " ray start --head " in c for c in commands), commands
        home = tmp_path / f"home{blocks.index(commands)}"
        home.mkdir()
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("RAY_")}
        env.update(HOME=str(home), PATH=f"{Path(sys.executable).parent}{os.pathsep}{env['PATH']}")
        script = "set -e\n" + "\n".join(c.replace("--port=6379", f"--port={port}") for c in commands)
        assert f"--port={port}" in script
        shell = subprocess.Popen(["bash", "-c", script], env=env, cwd=home, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, start_new_session=True)
        client = None
        try:
            out, _ = shell.communicate(timeout=120)
            assert shell.returncode == 0, out[-3000:]
            assert (home / ".ray" / "auth_token").exists()
            # A client of the same user finds the token in the same home.
            client = run_child(
                f"""
                import os
                from kelpra_shard import ShardedFlatIndex
                import ray_processes as procs
                with ShardedFlatIndex(2, address="127.0.0.1:{port}", shards=2, path={str(home / "index")!r}) as index:
                    import ray
                    index.add([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]])
                    print(index.search([0, 0], 2)[0].tolist(), sorted({{n["NodeManagerAddress"] for n in ray.nodes()}}))
                    peers, _ = procs.addresses([os.getpid()])
                    print(bool(peers) and all(procs.is_loopback(ip) for ip in peers))
                    members = procs.session_members({shell.pid})
                    peers, listening = procs.addresses(members)
                    names = sorted({{__import__("psutil").Process(p).name() for p in members}} & {{"gcs_server", "raylet"}})
                    print(names, bool(peers) and all(procs.is_loopback(ip) for ip in peers | listening), sorted(listening - {{"127.0.0.1", "::ffff:127.0.0.1"}}))
                """,
                env=env,
            )
        finally:
            left = procs.stop_session(shell.pid)
        assert client.splitlines() == [
            "[0, 1] ['127.0.0.1']",
            "True",
            "['gcs_server', 'raylet'] True []",
        ]
        assert left == []


def free_port():
    import socket

    with socket.socket() as s:
        s.bind((procs.LOOPBACK, 0))
        return s.getsockname()[1]


# -- what a local instance keeps running ------------------------------------------


def idle_workers(wait):
    """Ray's idle workers among this process's descendants, once there are
    none or after ``wait`` seconds."""
    deadline = time.monotonic() + wait
    while True:
        idle = []
        for p in psutil.Process().children(recursive=True):
            try:
                if p.name() == "ray::IDLE":
                    idle.append(p.pid)
            except psutil.Error:
                pass
        if not idle or time.monotonic() > deadline:
            return idle
        time.sleep(0.2)


def test_a_local_instance_keeps_no_idle_worker(cluster, tmp_path):
    # Ray would start a worker per CPU when the driver connects and keep the
    # ones the shards do not take, and those of the add's tasks, for the
    # instance's life: here 4 CPUs, 2 shards.
    ray = cluster
    with ShardedFlatIndex(2, shards=2, path=tmp_path) as index:
        index.add([ray.put(np.full((3, 2), float(i))) for i in range(3)])
        assert len(index) == 9
        assert idle_workers(wait=30.0) == []
        assert index.search([2.0, 2.0], 3)[1].tolist() == [0.0, 0.0, 0.0]


# -- local instances one after another in one process ----------------------------


def test_local_instances_one_after_another_in_one_process(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path))
    for name in ("RAY_AUTH_TOKEN", "RAY_AUTH_TOKEN_PATH", "RAY_AUTH_MODE", "RAY_ADDRESS"):
        env.pop(name, None)
    out = run_child(
        """
        import os, psutil, tempfile
        import kelpra_shard
        from kelpra_shard import ShardedFlatIndex as Sharded
        import ray_processes as procs

        def ShardedFlatIndex(*args, **kwargs):
            # Each index's folder in the test's own home.
            return Sharded(*args, path=tempfile.mkdtemp(dir=os.environ["HOME"]), **kwargs)

        def started():
            return [p for p in psutil.Process().children(recursive=True) if p.status() != psutil.STATUS_ZOMBIE]

        def instance(index):
            # The instance serving the index: its node on loopback, every
            # listener of its processes on loopback, its servers in token mode.
            import ray
            index.add([1.0, 2.0])
            found = index.search([1.0, 2.0], 1)[0].tolist()
            nodes = {n["NodeManagerAddress"] for n in ray.nodes()}
            members = started()
            _, listening = procs.addresses([p.pid for p in members])
            modes = {p.environ().get("RAY_AUTH_MODE") for p in members if p.name() in ("gcs_server", "raylet")}
            on_loopback = listening and all(procs.is_loopback(ip) for ip in listening)
            return f"{found} {sorted(nodes)} {bool(on_loopback)} {sorted(modes)}"

        def gone():
            _, alive = psutil.wait_procs(started(), timeout=15)
            return f"left {[p.pid for p in alive]}"

        for _ in range(2):
            with ShardedFlatIndex(2, shards=1) as index:
                print("with", instance(index))
            print(gone())
        kelpra_shard.start(num_cpus=2)
        kelpra_shard.stop()
        kelpra_shard.start(num_cpus=2)
        held = ShardedFlatIndex(2, shards=2)
        print("start", instance(held))
        kelpra_shard.stop()  # the open index keeps the instance
        print(len(started()) > 0)
        held.close()
        first = ShardedFlatIndex(2, shards=1)
        first.close()  # closed with the instance's last use: the instance stops
        second = ShardedFlatIndex(2, shards=1)
        print("after close", instance(second))
        second.close()
        print(gone())
        try:
            kelpra_shard.start(num_cpus=-1)  # Ray refuses it once its first processes run
        except ValueError as error:
            print("refused", "nonnegative" in str(error))
        print(gone(), "RAY_AUTH_TOKEN" in os.environ)
        with ShardedFlatIndex(2, shards=1) as index:
            print("after failure", instance(index))
        print(gone())
        """,
        env=env,
        timeout=240,
    )
    serving = "[0] ['127.0.0.1'] True ['token']"
    assert out.splitlines() == [
        f"with {serving}",
        "left []",
        f"with {serving}",
        "left []",
        f"start {serving}",
        "True",
        f"after close {serving}",
        "left []",
        "refused True",
        "left [] False",
        f"after failure {serving}",
        "left []",
    ]
