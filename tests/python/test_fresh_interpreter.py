"""Calls observed from a fresh interpreter, for what would take the test run
down with them: threads ended at interpreter exit inside a call, instances
that no constructor built, and work that would never end."""

import os
import subprocess
import sys
import textwrap

import pytest

import kelpra

TIMEOUT = 120


def python(code):
    """A fresh interpreter running code, importing the kelpra under test."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(kelpra.__file__), env.get("PYTHONPATH")]))
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )


def outcome(process):
    """(exit status, stdout, stderr) of a process started by python()."""
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        return "timed out", out, err
    return process.returncode, out, err


# --- daemon threads inside a call when the interpreter exits -----------------

# Four daemon threads call the index in a loop, switching as often as they can,
# while the main thread exits. CPython ends a daemon thread that then wants the
# interpreter lock back with pthread_exit, whose unwind runs through whatever
# kelpra call the thread was in, amid the Python code the call runs.
EXIT_SCRIPT = """
import sys, threading, time
from kelpra import PyFlat, PyHNSW

def busy():
    # Most switches, and so most ends of a thread, fall in here: in a call.
    for _ in range(200):
        pass

class Hook:
    def __float__(self):
        busy()
        return 1.0

    def __index__(self):
        busy()
        return 1

class Rows:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        return [1.0]

    def __iter__(self):
        yield [Hook()]

class Doomed:
    # Not a metadata value: the call refuses it, and the last reference,
    # the call's own, runs this when the call lets it go.
    def __del__(self):
        busy()

class Fresh:
    # A sequence whose one item is made when asked for, so that the call
    # holds the only references to what the item holds.
    def __init__(self, make):
        self.make = make

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return self.make()

class Abandoned(Rows):
    def __iter__(self):
        try:
            yield [1.0]
            yield ["x"]  # refused: the call drops the unfinished generator
        finally:
            busy()

index = {index}
index.insert([1.0]{metadata})

def spin():
    while True:
        try:
            {call}
        except (RuntimeError, TypeError, ValueError):
            pass

sys.setswitchinterval(1e-6)
for _ in range(4):
    threading.Thread(target=spin, daemon=True).start()
time.sleep(0.2)
"""

EXIT_CASES = {
    "__float__": ("PyFlat(1)", "", "index.insert([Hook()])"),
    "__index__": ("PyFlat(1)", "", "index.search([1.0], k=Hook())"),
    "__iter__": ("PyFlat(1)", "", "index.create(Rows())"),
    "generator cleanup": ("PyFlat(1)", "", "index.create(Abandoned())"),
    "metadata": (
        "PyHNSW(1, layers=1, ef_construction=1, metric='euclidean', schema=['a'])",
        ", [('a', 0)]",
        "index.search([1.0], filter=('a', Hook()))",
    ),
    "metadata released": (
        "PyHNSW(1, layers=1, ef_construction=1, metric='euclidean', schema=['a'])",
        "",
        "index.insert([1.0], Fresh(lambda: ('a', Doomed())))",
    ),
    "metadata lists released": (
        "PyHNSW(1, layers=1, ef_construction=1, metric='euclidean', schema=['a'])",
        "",
        "index.create([[1.0]], Fresh(lambda: [('a', Doomed())]))",
    ),
}

# Three runs in four or more end a thread inside a call: 12 runs would all
# miss it by luck less than once in ten million.
EXIT_RUNS = 12


def _address_sanitizer_loaded():
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


# AddressSanitizer cannot follow a forced unwind: the frames it unwinds keep
# their stack poison, and the stack cleanup that the sanitizer runs before
# each landing pad resumes the unwind then reports its own local variable,
# which lies in that stale poison. The run without the sanitizer covers it.
@pytest.mark.skipif(_address_sanitizer_loaded(), reason="AddressSanitizer misreports a forced unwind")
@pytest.mark.parametrize("case", EXIT_CASES)
def test_threads_inside_a_call_at_exit(case):
    index, metadata, call = EXIT_CASES[case]
    script = EXIT_SCRIPT.format(index=index, metadata=metadata, call=call)
    runs = [python(script) for _ in range(EXIT_RUNS)]
    outcomes = [outcome(run) for run in runs]
    assert outcomes == [(0, "", "")] * EXIT_RUNS


# --- instances without native state --------------------------------------------

UNBUILT_SCRIPT = """
from kelpra import {cls} as cls

cls.__new__ = lambda cls: 0
del cls.__new__  # leaves object.__new__, which zero-fills the instance
index = cls()
for call in [
    lambda: index.insert([1.0]),
    lambda: index.create([[1.0]]),
    lambda: index.search([1.0]),
    lambda: index.search(),
]:
    try:
        call()
    except TypeError as exc:
        print(exc)
del index
print("freed")
"""


@pytest.mark.parametrize("cls", ["PyFlat", "PyHNSW"])
def test_an_instance_its_constructor_did_not_build(cls):
    lines = [
        f"{cls}.{method}() called on a {cls} object that {cls}() did not construct"
        for method in ["insert", "create", "search", "search"]
    ]
    assert outcome(python(UNBUILT_SCRIPT.format(cls=cls))) == (0, "\n".join([*lines, "freed", ""]), "")


# --- work proportional to the rows of an empty matrix -------------------------


def test_a_matrix_of_empty_rows_is_checked_once():
    # 2**59 rows of no values: 0 bytes, whose rows one by one would take years.
    script = """
    import numpy as np
    from kelpra import PyFlat, PyHNSW

    for dtype in (np.float64, np.float32):
        rows = np.zeros((2**59, 0), dtype=dtype)
        index = PyFlat(0)
        index.create(rows)
        index.insert([])
        try:
            index.search([])
        except ValueError as exc:
            print(exc)
        try:
            PyHNSW(1, metric="euclidean").create(rows)
        except ValueError as exc:
            print(exc)
    """
    expected = ["Search error: EmptyIndex", "Expected vector of length 1, got 0"] * 2
    assert outcome(python(script)) == (0, "\n".join([*expected, ""]), "")
