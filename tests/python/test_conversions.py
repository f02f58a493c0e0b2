"""Argument conversion: integers, floats, text and lists, the "argument 'x': "
prefix, re-entrancy and borrowing, reference counts, and the buffer fast path
against the general path."""

import array
import collections
import decimal
import fractions
import math
import sys
import threading

import numpy as np
import pytest

from conftest import STR_REFUSAL, Index
from kelpra import PyFlat

INNER = "".join(["inner_", "product"])  # built at run time: not an interned str


def probe(dim, *rows):
    """An "inner_product" index (so `stored` can read it back) holding rows."""
    index = PyFlat(dim, "inner_product")
    for row in rows:
        index.insert(row)
    return index


def raised(call):
    """The exception call() raises, or None; leaves no exception alive."""
    try:
        call()
    except BaseException as exc:  # noqa: BLE001 - the test inspects it
        return exc
    return None


class Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Raising:
    """__index__ and __float__ raise the exception it was given."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __float__(self):
        raise self.exc


class SubFloat(float):
    def __float__(self):  # never consulted: a float subclass is read directly
        return 99.0


class SubInt(int):
    pass


class SubStr(str):
    pass


class SubTypeError(TypeError):
    pass


class Outer:
    class Inner:
        pass


class OldSequence:
    """A sequence through __getitem__ alone (IndexError ends it)."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


class BadLength(OldSequence):
    """Its __len__ raises exc (a ValueError unless given); the items still iterate."""

    def __init__(self, *items, exc=None):
        super().__init__(*items)
        self.exc = ValueError("no length") if exc is None else exc

    def __len__(self):
        raise self.exc


class LyingLength(OldSequence):
    def __init__(self, length, *items):
        super().__init__(*items)
        self.length = length

    def __len__(self):
        return self.length


class FailingIteration(OldSequence):
    """Yields its items, then raises exc from __next__."""

    def __init__(self, exc, *items):
        super().__init__(*items)
        self.exc = exc

    def __iter__(self):
        yield from self.items
        raise self.exc


# --- unsigned integers (dim, k) -----------------------------------------------


@pytest.mark.parametrize(
    "k, count",
    [
        (True, 1),
        (SubInt(2), 2),
        (Index(2), 2),
        (np.int64(3), 3),
        (np.uint8(0), 0),
        (2**64 - 1, 3),
        (None, 1),
    ],
    ids=repr,
)
def test_k_accepts_integers_and_index(k, count):
    index = probe(1, [1.0], [2.0], [3.0])
    assert len(index.search([1.0], k)) == count


@pytest.mark.parametrize(
    "dim, rows",
    [(True, [[1.0]]), (Index(2), [[1.0, 2.0]]), (SubInt(0), [[]]), (np.int32(3), [[1.0, 2.0, 3.0]])],
    ids=repr,
)
def test_dim_accepts_integers_and_index(dim, rows):
    index = PyFlat(dim, "inner_product")
    index.create(rows)
    with pytest.raises(ValueError, match=r"^Expected vector of length \d+, got 7$"):
        index.insert([0.0] * 7)


@pytest.mark.parametrize(
    "value, message",
    [
        (2.0, "'float' object cannot be interpreted as an integer"),
        ("3", "'str' object cannot be interpreted as an integer"),
        (None, "'NoneType' object cannot be interpreted as an integer"),
        ([1], "'list' object cannot be interpreted as an integer"),
        (Index("x"), "__index__ returned non-int (type str)"),
        (Raising(TypeError("from index")), "from index"),
    ],
    ids=repr,
)
def test_integer_type_errors_carry_the_prefix(value, message):
    exc = raised(lambda: PyFlat(value))
    assert type(exc) is TypeError and exc.args == (f"argument 'dim': {message}",)
    if value is not None:  # None means "absent" for k
        exc = raised(lambda: probe(1, [1.0]).search([1.0], value))
        assert type(exc) is TypeError and exc.args == (f"argument 'k': {message}",)


@pytest.mark.parametrize(
    "value, message",
    [
        (-1, "can't convert negative int to unsigned"),
        (2**64, "int too big to convert"),
        (Index(-5), "can't convert negative int to unsigned"),
        (Index(2**70), "int too big to convert"),
    ],
    ids=repr,
)
def test_integer_overflow_passes_unprefixed(value, message):
    for call in (lambda: PyFlat(value), lambda: probe(1, [1.0]).search([1.0], k=value)):
        exc = raised(call)
        assert type(exc) is OverflowError and exc.args == (message,)


# --- the prefix rule and its exceptions ---------------------------------------


def test_exact_type_error_is_replaced_keeping_its_cause():
    cause = KeyError("why")
    original = TypeError("boom")
    original.__cause__ = cause
    for call, name in [
        (lambda: PyFlat(Raising(original)), "dim"),
        (lambda: probe(1, [1.0]).search([1.0], Raising(original)), "k"),
        (lambda: probe(1).insert([Raising(original)]), "vector"),
        (lambda: probe(1).create([[1.0], [Raising(original)]]), "vectors"),
        (lambda: probe(1, [1.0]).search([Raising(original)]), "query"),
    ]:
        exc = raised(call)
        assert type(exc) is TypeError and exc is not original
        assert exc.args == (f"argument '{name}': boom",)
        assert exc.__cause__ is cause


def test_prefixed_error_has_no_cause_when_the_original_had_none():
    exc = raised(lambda: probe(1).insert(["x"]))
    assert exc.args == ("argument 'vector': must be real number, not str",)
    assert exc.__cause__ is None


@pytest.mark.parametrize(
    "error",
    [SubTypeError("sub"), ValueError("value"), OverflowError("over"), RuntimeError("rt"), KeyboardInterrupt()],
    ids=lambda e: type(e).__name__,
)
def test_other_exceptions_from_user_code_pass_unchanged(error):
    for call in [
        lambda: PyFlat(Raising(error)),
        lambda: probe(1, [1.0]).search([1.0], k=Raising(error)),
        lambda: probe(2).insert([1.0, Raising(error)]),
        lambda: probe(1, [1.0]).search([Raising(error)]),
        lambda: probe(1).create([[1.0], [Raising(error)]]),
    ]:
        assert raised(call) is error


# --- floats (vector components) ------------------------------------------------


@pytest.mark.parametrize(
    "item, value",
    [
        (2.5, 2.5),
        (3, 3.0),
        (True, 1.0),
        (2**53 + 1, 9007199254740992.0),
        (SubFloat(2.5), 2.5),
        (Float(1.5), 1.5),
        (Index(7), 7.0),
        (np.float32(0.1), float(np.float32(0.1))),
        (np.int64(-4), -4.0),
        (fractions.Fraction(1, 4), 0.25),
        (decimal.Decimal("0.1"), 0.1),
    ],
    ids=repr,
)
def test_float_components_accepted(stored, item, value):
    index = probe(2)
    index.insert([item, 1.0])
    index.create([[1.0, item]])
    assert stored(index, 2) == [[value, 1.0], [1.0, value]]


def test_mixed_list_stores_as_floats(stored):
    index = probe(3)
    index.insert([1, True, 2.5])
    assert stored(index, 3) == [[1.0, 1.0, 2.5]]


@pytest.mark.parametrize(
    "item, exc_type, message",
    [
        ("x", TypeError, "argument 'vector': must be real number, not str"),
        (None, TypeError, "argument 'vector': must be real number, not NoneType"),
        ([1.0], TypeError, "argument 'vector': must be real number, not list"),
        (1j, TypeError, "argument 'vector': must be real number, not complex"),
        (Float(1), TypeError, "argument 'vector': Float.__float__ returned non-float (type int)"),
        (2**1024, OverflowError, "int too large to convert to float"),
    ],
    ids=repr,
)
def test_float_component_errors(stored, item, exc_type, message):
    index = probe(3, [9.0, 9.0, 9.0])
    exc = raised(lambda: index.insert([1.0, 2.0, item]))
    assert type(exc) is exc_type and exc.args == (message,)
    exc = raised(lambda: index.create([[1.0, 2.0, 3.0], [1.0, 2.0, item]]))
    assert type(exc) is exc_type
    assert exc.args == (message.replace("'vector'", "'vectors'"),)
    exc = raised(lambda: index.search([1.0, 2.0, item]))
    assert exc.args == (message.replace("'vector'", "'query'"),)
    # A failed conversion stores nothing, not even the vectors before it.
    assert stored(index, 3) == [[9.0, 9.0, 9.0]]


# --- text (metric) ----------------------------------------------------------------


@pytest.mark.parametrize(
    "metric, qualname",
    [
        (5, "int"),
        (b"cosine", "bytes"),
        (["cosine"], "list"),
        (SubInt(1), "SubInt"),
        (Outer.Inner(), "Outer.Inner"),
    ],
    ids=repr,
)
def test_metric_must_be_text(metric, qualname):
    for call in (lambda: PyFlat(4, metric), lambda: PyFlat(4, metric=metric)):
        exc = raised(call)
        assert type(exc) is TypeError
        assert exc.args == (f"argument 'metric': '{qualname}' object cannot be converted to 'str'",)


def test_metric_str_subclass_is_text():
    index = PyFlat(2, SubStr("inner_product"))
    index.insert([3.0, 4.0])
    assert index.search([1.0, 0.0]) == [(0, 3.0)]


def test_metric_that_cannot_be_encoded_raises_unicode_error():
    exc = raised(lambda: PyFlat(2, "cos\ud800ine"))
    assert type(exc) is UnicodeEncodeError


# --- lists ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "vector",
    [
        [1.0, 2.0, 3.0],
        (1.0, 2.0, 3.0),
        range(1, 4),
        collections.deque([1.0, 2.0, 3.0]),
        OldSequence(1.0, 2.0, 3.0),
        BadLength(1.0, 2.0, 3.0),
        LyingLength(10**6, 1.0, 2.0, 3.0),
        LyingLength(0, 1.0, 2.0, 3.0),
        b"\x01\x02\x03",
        bytearray(b"\x01\x02\x03"),
        array.array("i", [1, 2, 3]),
        type("SubList", (list,), {})([1.0, 2.0, 3.0]),
    ],
    ids=lambda v: type(v).__name__,
)
def test_any_sequence_is_a_list(stored, vector):
    index = probe(3)
    index.insert(vector)
    index.create([vector])
    index.create((vector, vector))
    assert stored(index, 3) == [[1.0, 2.0, 3.0]] * 4
    assert index.search(vector, 1) == [(0, 14.0)]


@pytest.mark.parametrize(
    "value, message",
    [
        ("abcd", STR_REFUSAL),
        (SubStr("ab"), STR_REFUSAL),
        ("", STR_REFUSAL),
        (5, "'int' object cannot be converted to 'Sequence'"),
        (None, "'NoneType' object cannot be converted to 'Sequence'"),
        ((x for x in [1.0]), "'generator' object cannot be converted to 'Sequence'"),
        ({1.0}, "'set' object cannot be converted to 'Sequence'"),
        ({0: 1.0}, "'dict' object cannot be converted to 'Sequence'"),
        ({0: 1.0}.values(), "'dict_values' object cannot be converted to 'Sequence'"),
        (iter([1.0]), "'list_iterator' object cannot be converted to 'Sequence'"),
        (Outer.Inner(), "'Outer.Inner' object cannot be converted to 'Sequence'"),
    ],
    ids=lambda v: type(v).__name__,
)
def test_refused_lists(value, message):
    index = probe(1, [1.0])
    for call, name in [
        (lambda: index.insert(value), "vector"),
        (lambda: index.search(value), "query"),
        (lambda: index.create(value), "vectors"),
        (lambda: index.create([[1.0], value]), "vectors"),
    ]:
        exc = raised(call)
        assert type(exc) is TypeError and exc.args == (f"argument '{name}': {message}",)


def test_errors_of_the_iteration_itself():
    index = probe(2, [1.0, 1.0])
    error = ValueError("mid-way")
    assert raised(lambda: index.insert(FailingIteration(error, 1.0))) is error
    assert raised(lambda: index.create(FailingIteration(error, [1.0, 2.0]))) is error
    exc = raised(lambda: index.insert(FailingIteration(TypeError("iter"), 1.0)))
    assert type(exc) is TypeError and exc.args == ("argument 'vector': iter",)
    assert index.search([1.0, 0.0], 10) == [(0, 1.0)]


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()], ids=repr)
def test_an_interrupt_from_len_ends_the_conversion(exc):
    # A failing __len__ only loses the reservation (BadLength converts), but an
    # interrupt or exit request raised there is the caller's, not a length.
    index = probe(2, [1.0, 1.0])
    assert raised(lambda: index.insert(BadLength(1.0, 2.0, exc=exc))) is exc
    assert raised(lambda: index.create([[0.0, 0.0], BadLength(1.0, 2.0, exc=exc)])) is exc
    assert raised(lambda: index.create(BadLength([0.0, 0.0], exc=exc))) is exc
    assert raised(lambda: index.search(BadLength(1.0, 0.0, exc=exc))) is exc
    assert index.search([1.0, 0.0], 10) == [(0, 1.0)]


def test_items_are_taken_by_iteration_while_python_code_runs(stored):
    # A component's __float__ empties the list being converted: the iterator
    # sees it end there, and nothing reads past the shrunken list.
    vector = [1.0, None, 3.0, 4.0]

    class Shrinker:
        def __float__(self):
            vector.clear()
            return 2.0

    vector[1] = Shrinker()
    index = probe(2)
    index.insert(vector)
    assert stored(index, 2) == [[1.0, 2.0]]


# --- order of conversion and checks ---------------------------------------------------


@pytest.mark.parametrize(
    "call, exc_type, message",
    [
        (lambda ix: ix.search("ab", k=-1), TypeError, "argument 'query': " + STR_REFUSAL),
        (lambda ix: ix.search([1.0, 2.0, 3.0], k=-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda ix: ix.search(["x"], k=1), TypeError, "argument 'query': must be real number, not str"),
        (lambda ix: ix.search([1.0, 2.0], k="x"), TypeError, "argument 'k': 'str' object cannot be interpreted as an integer"),
        (lambda ix: ix.insert([1.0, "x", 2.0]), TypeError, "argument 'vector': must be real number, not str"),
        (lambda ix: ix.create([[1.0, 2.0, 3.0], ["x"]]), TypeError, "argument 'vectors': must be real number, not str"),
        (lambda ix: ix.create([[1.0, 2.0, 3.0], 5]), TypeError, "argument 'vectors': 'int' object cannot be converted to 'Sequence'"),
        (lambda ix: PyFlat(-1, 5), OverflowError, "can't convert negative int to unsigned"),
        (lambda ix: PyFlat("x", 5), TypeError, "argument 'dim': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_conversion_in_parameter_order_before_any_check(call, exc_type, message):
    index = PyFlat(1)  # empty, and of a dimension none of the inputs has
    exc = raised(lambda: call(index))
    assert type(exc) is exc_type and exc.args == (message,)


# --- borrowing --------------------------------------------------------------------


def _calls(hook):
    """Outer calls that run hook's Python code while they hold their borrow."""
    return {
        "insert": lambda ix: ix.insert([hook]),
        "create": lambda ix: ix.create([[hook]]),
        "search": lambda ix: ix.search([hook]),
        "search-k": lambda ix: ix.search([1.0], k=hook),
    }


INNER_CALLS = {
    "insert": lambda ix: ix.insert([5.0]),
    "create": lambda ix: ix.create([[5.0]]),
    "search": lambda ix: ix.search([1.0]),
}


@pytest.mark.parametrize(
    "outer, inner, message",
    [
        ("insert", "search", "Already mutably borrowed"),
        ("insert", "insert", "Already borrowed"),
        ("insert", "create", "Already borrowed"),
        ("create", "search", "Already mutably borrowed"),
        ("create", "insert", "Already borrowed"),
        ("search", "insert", "Already borrowed"),
        ("search", "create", "Already borrowed"),
        ("search-k", "insert", "Already borrowed"),
        ("search", "search", None),
        ("search-k", "search", None),
    ],
)
def test_reentrant_calls(stored, outer, inner, message):
    index = probe(1, [2.0])
    seen = []

    class Hook:
        def __float__(self):
            seen.append(raised(lambda: INNER_CALLS[inner](index)))
            return 1.0

        def __index__(self):
            self.__float__()
            return 1

    _calls(Hook())[outer](index)
    [exc] = seen
    if message is None:
        assert exc is None
    else:
        assert type(exc) is RuntimeError and exc.args == (message,)
    # Free again afterwards: an exclusive borrow succeeds.
    index.insert([3.0])
    expected = {"insert": [[2.0], [1.0], [3.0]], "create": [[2.0], [1.0], [3.0]]}
    assert stored(index, 1) == expected.get(outer, [[2.0], [3.0]])


@pytest.mark.parametrize(
    "inner, exc_type, message",
    [
        # Binding comes before the borrow ...
        (lambda ix: ix.insert(), TypeError, "PyFlat.insert() missing 1 required positional argument: 'vector'"),
        (lambda ix: ix.search([1.0], kk=1), TypeError, "PyFlat.search() got an unexpected keyword argument 'kk'"),
        # ... and the borrow before conversion.
        (lambda ix: ix.insert("abc"), RuntimeError, "Already borrowed"),
        (lambda ix: ix.search("abc", k=-1), RuntimeError, "Already mutably borrowed"),
    ],
)
def test_inner_call_order_bind_borrow_convert(inner, exc_type, message):
    index = probe(1)
    seen = []

    class Hook:
        def __float__(self):
            seen.append(raised(lambda: inner(index)))
            return 1.0

    index.insert([Hook()])
    assert type(seen[0]) is exc_type and seen[0].args == (message,)


def test_borrow_error_escaping_from_user_code(stored):
    index = probe(1, [2.0])

    class Hook:
        def __float__(self):
            return index.search([1.0])  # raises "Already mutably borrowed"

    exc = raised(lambda: index.insert([Hook()]))
    assert type(exc) is RuntimeError and exc.args == ("Already mutably borrowed",)
    index.insert([3.0])
    assert stored(index, 1) == [[2.0], [3.0]]


@pytest.mark.parametrize(
    "failing",
    [
        lambda ix: ix.search([1.0, 2.0]),
        lambda ix: ix.search(["x"]),
        lambda ix: ix.search([1.0], k=-1),
        lambda ix: ix.search([Raising(ValueError())]),
        lambda ix: ix.search([1.0], 1, 2),
        lambda ix: ix.insert([1.0, 2.0]),
        lambda ix: ix.insert([Raising(ValueError())]),
        lambda ix: ix.create([]),
        lambda ix: ix.create([[1.0], [1.0, 2.0]]),
        lambda ix: ix.create([[1.0], ["x"]]),
        lambda ix: ix.search([1.0], k=Raising(ValueError())),
    ],
)
def test_every_failure_releases_the_borrow(stored, failing):
    index = probe(1, [2.0])
    assert raised(lambda: failing(index)) is not None
    index.insert([3.0])
    assert stored(index, 1) == [[2.0], [3.0]]


def test_conflict_from_another_thread_fails_at_once(stored):
    index = probe(1, [2.0])
    inside, release = threading.Event(), threading.Event()

    class Blocking:
        def __float__(self):
            inside.set()
            release.wait(60)
            return 1.0

    worker = threading.Thread(target=index.insert, args=([Blocking()],))
    worker.start()
    try:
        assert inside.wait(60)
        search_exc = raised(lambda: index.search([1.0]))
        insert_exc = raised(lambda: index.insert([1.0]))
    finally:
        release.set()
        worker.join(60)
    assert type(search_exc) is RuntimeError and search_exc.args == ("Already mutably borrowed",)
    assert type(insert_exc) is RuntimeError and insert_exc.args == ("Already borrowed",)
    assert stored(index, 1) == [[2.0], [1.0]]


# --- reference counts ---------------------------------------------------------------


def test_reference_counts_unchanged_around_conversions():
    values = [float(text) for text in ("1.5", "-2.5", "3.25")]
    vector = list(values)
    as_tuple = tuple(values)
    hooks = [Float(float("0.5")), Index(2**65 // 2**3)]
    k = 2**62 + 1  # not a cached small int
    index = PyFlat(3, INNER)
    calls = [
        lambda: PyFlat(k, INNER),
        lambda: index.insert(vector),
        lambda: index.insert(as_tuple),
        lambda: index.insert(OldSequence(*values)),
        lambda: index.create([vector, as_tuple]),
        lambda: index.search(vector, k),
        lambda: index.search(vector, hooks[1]),
        lambda: index.insert([values[0], hooks[0], values[2]]),
        # failures, after some items were already converted
        lambda: index.insert(vector + ["x"]),
        lambda: index.insert(vector[:2]),
        lambda: index.create([vector, vector[:2]]),
        lambda: index.create([vector, [values[0], "x"]]),
        lambda: index.search(vector, -k),
        lambda: index.search(vector[:2], k),
        lambda: PyFlat(3, 5),
    ]
    watched = [index, vector, as_tuple, k, INNER, *values, *hooks]
    before = [sys.getrefcount(obj) for obj in watched]
    for call in calls:
        raised(call)
    assert [sys.getrefcount(obj) for obj in watched] == before


def test_search_results_are_fresh_and_exact():
    index = PyFlat(1)
    index.create([[float(i)] for i in range(300)])
    result = index.search([299.0], 300)
    assert sys.getrefcount(result) == 2  # the local and the argument only
    assert sys.getsizeof(result) == sys.getsizeof([None] * 300)  # built at its length
    assert [pair[0] for pair in result] == list(range(299, -1, -1))
    # Counted outside the asserts, whose rewriting keeps extra references.
    counts = [(sys.getrefcount(pair), sys.getrefcount(pair[0]), sys.getrefcount(pair[1])) for pair in result]
    # pair: the list, the loop variable, the argument; id and distance: the tuple, the argument
    assert counts[:43] == [(3, 2, 2)] * 43  # ids 299 to 257; smaller ints are shared
    assert all(pair_count == 3 and distance_count == 2 for pair_count, _, distance_count in counts)
    assert all(type(pair) is tuple and len(pair) == 2 for pair in result)
    assert all(type(pair[0]) is int and type(pair[1]) is float for pair in result)
    assert index.insert([1.0]) is None and index.create([[1.0]]) is None


# --- buffer fast path against the general path ----------------------------------------


class Opaque:
    """The same items as obj through the sequence protocol only: no buffer, and
    not an exact list or tuple. With depth 2 the rows are hidden the same way."""

    def __init__(self, obj, depth=1):
        self._obj = obj
        self._depth = depth

    def _wrap(self, item):
        if self._depth > 1 and (isinstance(item, (list, tuple)) or _exports_buffer(item)):
            return Opaque(item, self._depth - 1)
        return item

    def __len__(self):
        return len(self._obj)

    def __getitem__(self, i):
        return self._wrap(self._obj[i])

    def __iter__(self):
        return map(self._wrap, iter(self._obj))


def _exports_buffer(obj):
    """True for an array-like buffer (numpy scalars export 0-d buffers)."""
    try:
        with memoryview(obj) as view:
            return view.ndim > 0
    except (TypeError, ValueError, BufferError):
        return False


def _outcome(exact, stored, method, dim, value):
    """What method(value) does on a fresh index holding one row: its error,
    or the exact search result (search) or stored rows (insert, create)."""
    index = probe(dim, [0.5] * dim)
    try:
        result = getattr(index, method)(value, *([5] if method == "search" else []))
    except Exception as exc:  # noqa: BLE001 - compared below
        return (type(exc), exc.args), None
    if method == "search":
        return None, exact(result)
    return None, [exact(enumerate(row)) for row in stored(index, dim)]


def _same_both_ways(exact, stored, method, dim, value):
    depth = 2 if method == "create" else 1
    assert _outcome(exact, stored, method, dim, value) == _outcome(
        exact, stored, method, dim, Opaque(value, depth)
    )


def _readonly(a):
    a.setflags(write=False)
    return a


def _misaligned(a):
    """A C-contiguous copy of a whose data starts one byte past an aligned address."""
    raw = bytearray(a.nbytes + 1)
    raw[1:] = a.tobytes()
    copy = np.frombuffer(raw, dtype=a.dtype, offset=1).reshape(a.shape)
    assert not copy.flags.aligned
    return copy


F64 = np.array([1.5, -2.25, 3.0])
MATRIX = np.array([[1.5, -2.25, 3.0], [0.1, 1e300, -0.0], [math.nan, math.inf, 7.0]])
F32_MATRIX = np.array([[0.1, 1 / 3, -7.7], [1e-40, 3e38, -0.0]], dtype=np.float32)

VECTOR_CASES = [
    (3, F64),
    (3, np.array([0.1, 1 / 3, -7.7], dtype=np.float32)),
    (3, np.array([0.5, 1.5, 2.5], dtype=np.float16)),
    (3, np.array([0.1, 1.5, -2.0], dtype=">f8")),
    (3, np.arange(6.0)[::2]),
    (3, _readonly(F64.copy())),
    (3, np.array([1, -2, 2**53 + 1], dtype=np.int64)),
    (3, np.array([True, False, True])),
    (3, np.array([1.0, "x", 2.0], dtype=object)),
    (3, np.array([math.nan, math.inf, -0.0])),
    (3, np.array([[1.5, -2.25, 3.0]])),
    (3, np.array([[1.5], [-2.25], [3.0]])),
    (3, np.array(5.0)),
    (3, np.array([1.0, 2.0])),
    (0, np.zeros(0)),
    (3, array.array("d", [0.1, 0.2, 0.3])),
    (3, array.array("f", [0.1, 0.2, 0.3])),
    (3, array.array("q", [1, 2, 3])),
    (3, array.array("d", [0.1, 0.2])),
    (3, memoryview(array.array("d", [0.1, 0.2, 0.3]))),
    (3, memoryview(array.array("d", [0.1, 0.2, 0.3, 0.4, 0.5]))[::2]),
    (3, memoryview(F64.tobytes()).cast("d")),
    (3, memoryview(F64.reshape(1, 3))),
    (3, _misaligned(F64)),
    (3, _misaligned(F64.astype(np.float32))),
    (3, memoryview(bytearray(1) + F64.tobytes())[1:].cast("d")),
    (3, b"\x01\x02\x03"),
    (3, [1.5, -2.25, 3.0]),
    (3, (1.5, 2, True)),
    (3, [1.5, np.float64(2.0), SubFloat(3.0)]),
]


@pytest.mark.parametrize("dim, value", VECTOR_CASES, ids=lambda v: repr(v)[:40])
@pytest.mark.parametrize("method", ["insert", "search"])
def test_vector_fast_path_matches_general_path(exact, stored, method, dim, value):
    _same_both_ways(exact, stored, method, dim, value)


MATRIX_CASES = [
    (3, MATRIX),
    (3, F32_MATRIX),
    (3, np.asfortranarray(MATRIX)),
    (3, np.arange(12.0).reshape(2, 6)[:, ::2]),
    (3, MATRIX.astype(">f8")),
    (3, np.array([[1, 2, 3], [4, 5, 2**60 + 1]], dtype=np.int64)),
    (2, MATRIX),
    (3, MATRIX[:, :2]),
    (3, np.zeros((0, 3))),
    (0, np.zeros((4, 0))),
    (3, MATRIX.reshape(3, 1, 3)),
    (3, F64),
    (3, [F64, np.array([1.0, 2.0]), F64]),
    (3, [F64, [1.0, 2.0, 3.0], (4.0, 5.0, 6.0)]),
    (3, [F64.astype(np.float32), F64[::-1]]),
    (3, memoryview(MATRIX.tobytes()).cast("d", (3, 3))),
    (3, memoryview(MATRIX)),
    (3, _misaligned(MATRIX)),
    (3, _misaligned(F32_MATRIX)),
    (3, array.array("d", [1.0, 2.0, 3.0])),
]


@pytest.mark.parametrize("dim, value", MATRIX_CASES, ids=lambda v: repr(v)[:40])
def test_matrix_fast_path_matches_general_path(exact, stored, dim, value):
    _same_both_ways(exact, stored, "create", dim, value)


def test_fast_path_values(stored):
    index = probe(3)
    index.create(MATRIX[:2])
    index.insert(np.array([0.1, 1 / 3, -7.7], dtype=np.float32))
    index.insert(array.array("d", [4.0, 5.0, 6.0]))
    widened = [float(x) for x in np.array([0.1, 1 / 3, -7.7], dtype=np.float32)]
    assert stored(index, 3) == [[1.5, -2.25, 3.0], [0.1, 1e300, 0.0], widened, [4.0, 5.0, 6.0]]


def test_rejected_matrix_leaves_index_unchanged(stored):
    index = probe(2, [9.0, 9.0])
    exc = raised(lambda: index.create(MATRIX))
    assert type(exc) is ValueError and exc.args == ("Vector length 3 does not match index dimension 2",)
    assert stored(index, 2) == [[9.0, 9.0]]


def test_buffers_are_released():
    numbers = array.array("d", [1.0, 2.0, 3.0])
    matrix = np.array(MATRIX)
    view = memoryview(bytearray(F64.tobytes())).cast("d")
    index = PyFlat(3, INNER)
    before = [sys.getrefcount(numbers), sys.getrefcount(matrix), sys.getrefcount(view)]
    for call in [
        lambda: index.insert(numbers),
        lambda: index.search(numbers),
        lambda: index.insert(view),
        lambda: index.create(matrix),
        lambda: index.search(matrix[0]),
        lambda: PyFlat(2).insert(numbers),
        lambda: PyFlat(2).create(matrix),
        lambda: PyFlat(2).search(view),
    ]:
        raised(call)
    assert [sys.getrefcount(numbers), sys.getrefcount(matrix), sys.getrefcount(view)] == before
    numbers.append(4.0)  # BufferError while an export is outstanding
    view.release()
    matrix.resize((9,), refcheck=True)


def _impostor(type_name, items, buffer):
    """A class that takes the name of a buffer type: it iterates items but
    exports buffer."""
    return type(
        type_name,
        (),
        {
            "__len__": lambda self: len(items),
            "__getitem__": lambda self, i: items[i],
            "__buffer__": lambda self, flags: memoryview(buffer),
        },
    )()


@pytest.mark.parametrize("type_name", ["numpy.ndarray", "array.array"])
def test_a_class_that_only_takes_a_buffer_types_name_is_iterated(stored, type_name):
    # Its buffer (nines) differs from its items: the items are what it holds.
    index = probe(3)
    index.insert(_impostor(type_name, [1.0, 2.0, 3.0], array.array("d", [9.0] * 3)))
    assert index.search(_impostor(type_name, [1.0, 0.0, 0.0], array.array("d", [9.0] * 3)), 1) == [(0, 1.0)]
    rows = _impostor(type_name, [[4.0, 5.0, 6.0]], np.full((1, 3), 9.0))
    index.create(rows)
    assert stored(index, 3) == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
