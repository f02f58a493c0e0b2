"""Shared helpers for the Python tests.

`reference` is a literal Python model of the three distance functions: one
sequential accumulator from +0.0 per sum, every product and difference rounded
on its own (Python floats never fuse), IEEE division and square root.

The plain helpers (`raises`, `Index`, the common texts) are imported by the
test modules with `from conftest import ...`.
"""

import math
import struct
from types import SimpleNamespace

import pytest

# k large enough to return every stored vector.
ALL = 2**64 - 1

# The sentence that refuses a str where a list is expected.
STR_REFUSAL = "a 'str' object cannot be extracted into a list"


def raises(exc, text, call, *args, **kwargs):
    """call(*args, **kwargs) raises exactly `exc` with the message `text`."""
    with pytest.raises(exc) as info:
        call(*args, **kwargs)
    assert (type(info.value), str(info.value)) == (exc, text)


class Index:
    """An integer-like object that is not an int; with `calls`, it records
    each conversion through it as "index"."""

    def __init__(self, value, calls=None):
        self.value, self.calls = value, calls

    def __index__(self):
        if self.calls is not None:
            self.calls.append("index")
        return self.value


def _sum(terms):
    total = 0.0
    for term in terms:
        total = total + term
    return total


def _euclidean(a, b):
    return math.sqrt(_sum((x - y) * (x - y) for x, y in zip(a, b)))


def _dot(a, b):
    return _sum(x * y for x, y in zip(a, b))


def _divide(n, d):
    # IEEE division; Python raises where C gives inf or NaN.
    if d != 0.0 or math.isnan(d):
        return n / d
    if n == 0.0 or math.isnan(n):
        return math.nan
    return math.copysign(math.inf, n) * math.copysign(1.0, d)


def _cosine(a, b):
    na = _sum(x * x for x in a)
    nb = _sum(y * y for y in b)
    return _divide(_dot(a, b), math.sqrt(na) * math.sqrt(nb))


def _flat_metric(name):
    """The function PyFlat selects for a metric name (None included)."""
    return {"cosine": _cosine, "inner_product": _dot}.get(name, _euclidean)


def _float_key(x):
    """Exact identity of a float: its bit pattern, with every NaN alike."""
    return "nan" if math.isnan(x) else struct.pack("<d", x)


def _exact(results):
    """Search results with each distance replaced by its _float_key."""
    return [(i, _float_key(d)) for i, d in results]


def _distances(index, query):
    """id -> distance for every stored vector."""
    return dict(index.search(query, ALL))


def _stored(index, dim):
    """The stored rows of an "inner_product" index, read back through searches
    with the unit vectors (exact for finite components, sign of zero aside)."""
    columns = [
        _distances(index, [1.0 if i == j else 0.0 for i in range(dim)])
        for j in range(dim)
    ]
    ids = sorted(columns[0]) if columns else []
    return [[column[i] for column in columns] for i in ids]


def _raised(call):
    """(type, text) of the exception that call() raises, or None."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the comparison is the point
        return type(error), str(error)
    return None


@pytest.fixture(scope="session")
def reference():
    return SimpleNamespace(
        euclidean=_euclidean,
        dot=_dot,
        cosine=_cosine,
        flat_metric=_flat_metric,
    )


@pytest.fixture(scope="session")
def exact():
    return _exact


@pytest.fixture(scope="session")
def distances():
    return _distances


@pytest.fixture(scope="session")
def stored():
    return _stored


@pytest.fixture(scope="session")
def raised():
    return _raised


@pytest.fixture(scope="module")
def cluster():
    """A local Ray instance of 4 CPUs (loopback, token authentication) for the
    tests of one module; every process it started is gone afterwards."""
    import psutil

    import kelpra_shard
    import ray_processes

    before = {p.pid for p in psutil.Process().children(recursive=True)}
    kelpra_shard.start(num_cpus=4)
    import ray

    started = [p.pid for p in psutil.Process().children(recursive=True) if p.pid not in before]
    yield ray
    kelpra_shard.stop()
    assert not ray.is_initialized()
    assert ray_processes.wait_gone(started) == []
