"""The module object, the two classes as the interpreter sees them, and the
messages of the argument binder."""

import ctypes
import gc
import subprocess
import sys
import textwrap
import weakref

import pytest

import kelpra
from kelpra import PyFlat, PyHNSW

HNSW_SIGNATURE = (
    "(dim, layers=None, m=None, ef_construction=None, ef_search=None, metric=None, schema=None)"
)


def test_module_exports_only_the_two_classes():
    assert kelpra.__all__ == ["PyFlat", "PyHNSW"]
    assert type(kelpra.__all__) is list
    assert [name for name in dir(kelpra) if not name.startswith("__")] == ["PyFlat", "PyHNSW"]
    assert kelpra.__doc__ == ""
    assert kelpra.__name__ == "kelpra"


def test_reimport_returns_the_same_module(monkeypatch):
    monkeypatch.delitem(sys.modules, "kelpra")
    again = __import__("kelpra")
    assert again is kelpra
    assert again.PyFlat is PyFlat and again.PyHNSW is PyHNSW


def test_sub_interpreter_import_is_refused():
    interpreters = pytest.importorskip("_interpreters")
    del interpreters
    # A legacy-config interpreter admits single-phase modules, so the refusal
    # seen here is the module's own. Run in a child process to keep this one clean.
    script = textwrap.dedent(
        """
        import _interpreters
        import kelpra
        interp = _interpreters.create("legacy")
        try:
            failure = _interpreters.run_string(interp, "import kelpra")
        finally:
            _interpreters.destroy(interp)
        print(failure.type.__name__ if failure else "imported")
        print(failure.msg if failure else "")
        import kelpra
        print(kelpra.PyFlat(1) is not None)
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    ).stdout.splitlines()
    assert out[0] == "ImportError"
    assert "sub-interpreter" in out[1].lower()
    assert out[2] == "True"


@pytest.mark.parametrize(
    "cls, signature, doc",
    [
        (PyFlat, "(dim, metric=None)", "Our Python-facing Flat index."),
        (PyHNSW, HNSW_SIGNATURE, ""),
    ],
)
def test_class_identity_signature_and_doc(cls, signature, doc):
    name = cls.__name__
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert getattr(kelpra, name) is cls


@pytest.mark.parametrize(
    "method, signature, doc",
    [
        (
            PyFlat.insert,
            "($self, vector)",
            "Insert a vector into the index.\n\n"
            "The vector is expected as a list of floats whose length equals the index dimension.",
        ),
        (
            PyFlat.search,
            "($self, query, k=None)",
            "Search for the k nearest neighbors.\n\nReturns a list of tuples `(id, distance)`.",
        ),
        (PyFlat.create, "($self, vectors)", "Create an index from a list of vectors."),
        (
            PyHNSW.insert,
            "($self, vector, metadata=None)",
            "Insert a vector into the index.\n\n"
            "The vector is expected as a list of floats.\n"
            "Optionally, metadata can be provided as a list of tuples, e.g.:\n"
            '`[("color", "blue"), ("size", 42)]`',
        ),
        (
            PyHNSW.search,
            "($self, query, k=None, filter=None)",
            "Search for the k nearest neighbors.\n\nReturns a list of tuples `(distance, vector)`.",
        ),
        # Nothing after the signature marker: the interpreter reports no doc.
        (PyHNSW.create, "($self, vectors, metadata=None)", None),
    ],
    ids=lambda v: getattr(v, "__qualname__", None),
)
def test_method_signature_and_doc(method, signature, doc):
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize("cls", [PyFlat, PyHNSW])
def test_class_dict_holds_only_the_method_table_in_order(cls):
    assert list(cls.__dict__) == ["__new__", "insert", "search", "create", "__doc__", "__module__"]


def _method_flags(descriptor):
    # CPython 3.13 layout of PyMethodDescrObject: object header, d_type,
    # d_name, d_qualname, then d_method -> PyMethodDef {name, meth, flags, doc}.
    header = ctypes.sizeof(ctypes.c_ssize_t) + ctypes.sizeof(ctypes.c_void_p)
    pointer = ctypes.c_void_p.from_address(id(descriptor) + header + 3 * ctypes.sizeof(ctypes.c_void_p))
    return ctypes.c_int.from_address(pointer.value + 2 * ctypes.sizeof(ctypes.c_void_p)).value


@pytest.mark.skipif(
    sys.version_info[:2] != (3, 13) or hasattr(sys, "_is_gil_enabled") and not sys._is_gil_enabled(),
    reason="reads the CPython 3.13 descriptor layout",
)
@pytest.mark.parametrize("cls", [PyFlat, PyHNSW])
def test_methods_use_fastcall_with_keywords(cls):
    METH_KEYWORDS, METH_FASTCALL = 0x0002, 0x0080
    for name in ("insert", "search", "create"):
        assert _method_flags(cls.__dict__[name]) == METH_FASTCALL | METH_KEYWORDS, name


@pytest.mark.parametrize("cls", [PyFlat, PyHNSW])
def test_type_flags_are_the_defaults(cls):
    HEAPTYPE, READY = 1 << 9, 1 << 12
    # Set by the interpreter itself as it manages the type's attribute cache.
    HAVE_VERSION_TAG, VALID_VERSION_TAG = 1 << 18, 1 << 19
    assert cls.__flags__ & (HEAPTYPE | READY) == HEAPTYPE | READY
    assert cls.__flags__ & ~(HEAPTYPE | READY | HAVE_VERSION_TAG | VALID_VERSION_TAG) == 0
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    assert cls.__base__ is object


@pytest.mark.parametrize("cls", [PyFlat, PyHNSW])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_have_no_dict_weakref_or_gc():
    index = PyFlat(2)
    assert type(index) is PyFlat
    assert repr(index).startswith("<builtins.PyFlat object at 0x")
    with pytest.raises(AttributeError):
        index.extra = 1
    assert not hasattr(index, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(index)
    assert not gc.is_tracked(index)


def test_instances_release_their_type():
    before = sys.getrefcount(PyFlat)
    indexes = [PyFlat(3) for _ in range(20)]
    indexes[0].insert([1.0, 2.0, 3.0])
    del indexes
    assert sys.getrefcount(PyFlat) == before


def _flat_with_one():
    index = PyFlat(1)
    index.insert([1.0])
    return index


# Each case: the callable (built fresh), positional args, keyword args, message.
BINDER_CASES = [
    (lambda: PyFlat, (), {}, "PyFlat.__new__() missing 1 required positional argument: 'dim'"),
    (lambda: PyFlat, (), {"metric": "cosine"}, "PyFlat.__new__() missing 1 required positional argument: 'dim'"),
    (lambda: PyFlat, (4, None, 1), {}, "PyFlat.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: PyFlat, (4, None, 1), {"dim": 1}, "PyFlat.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: PyFlat, (4,), {"dim": 4}, "PyFlat.__new__() got multiple values for argument 'dim'"),
    (lambda: PyFlat, (4,), {"metric2": None}, "PyFlat.__new__() got an unexpected keyword argument 'metric2'"),
    (lambda: PyFlat, (), {"Dim": 4}, "PyFlat.__new__() got an unexpected keyword argument 'Dim'"),
    # Keywords are taken in the order given.
    (lambda: PyFlat, (4,), {"zz": 1, "dim": 2}, "PyFlat.__new__() got an unexpected keyword argument 'zz'"),
    (lambda: PyFlat, (4,), {"dim": 2, "zz": 1}, "PyFlat.__new__() got multiple values for argument 'dim'"),
    # Binding fails before anything is converted.
    (lambda: PyFlat, ("x", "y", "z"), {}, "PyFlat.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: PyFlat, ("x",), {"bad": 1}, "PyFlat.__new__() got an unexpected keyword argument 'bad'"),
    (lambda: _flat_with_one().insert, (), {}, "PyFlat.insert() missing 1 required positional argument: 'vector'"),
    (lambda: _flat_with_one().insert, ([1.0], [2.0]), {}, "PyFlat.insert() takes 1 positional arguments but 2 were given"),
    (lambda: _flat_with_one().insert, ([1.0],), {"vector": [1.0]}, "PyFlat.insert() got multiple values for argument 'vector'"),
    (lambda: _flat_with_one().insert, (), {"vectors": [1.0]}, "PyFlat.insert() got an unexpected keyword argument 'vectors'"),
    (lambda: _flat_with_one().insert, ("ab", "cd", "ef"), {"kk": 1}, "PyFlat.insert() takes 1 positional arguments but 3 were given"),
    (lambda: _flat_with_one().insert, ([1.0],), {"kk": 1, "vector": 2}, "PyFlat.insert() got an unexpected keyword argument 'kk'"),
    (lambda: _flat_with_one().insert, ([1.0],), {"vector": 2, "kk": 1}, "PyFlat.insert() got multiple values for argument 'vector'"),
    (lambda: _flat_with_one().search, (), {}, "PyFlat.search() missing 1 required positional argument: 'query'"),
    (lambda: _flat_with_one().search, (), {"k": 1}, "PyFlat.search() missing 1 required positional argument: 'query'"),
    (lambda: _flat_with_one().search, ([1.0], 1, 2), {}, "PyFlat.search() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: _flat_with_one().search, ([1.0],), {"kk": 1}, "PyFlat.search() got an unexpected keyword argument 'kk'"),
    (lambda: _flat_with_one().search, ([1.0], 1), {"k": 1}, "PyFlat.search() got multiple values for argument 'k'"),
    (lambda: _flat_with_one().search, (), {"kk": 1}, "PyFlat.search() got an unexpected keyword argument 'kk'"),
    (lambda: _flat_with_one().create, (), {}, "PyFlat.create() missing 1 required positional argument: 'vectors'"),
    (lambda: _flat_with_one().create, ([[1.0]], [[2.0]]), {}, "PyFlat.create() takes 1 positional arguments but 2 were given"),
    (lambda: _flat_with_one().create, ([[1.0]],), {"vectors": [[1.0]]}, "PyFlat.create() got multiple values for argument 'vectors'"),
    (lambda: _flat_with_one().create, (), {"vector": [[1.0]]}, "PyFlat.create() got an unexpected keyword argument 'vector'"),
]


@pytest.mark.parametrize("target, args, kwargs, message", BINDER_CASES)
def test_binder_messages(target, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        target()(*args, **kwargs)
    assert type(excinfo.value) is TypeError
    assert excinfo.value.args == (message,)


@pytest.mark.parametrize(
    "call",
    [
        lambda: PyFlat(dim=2, metric="inner_product"),
        lambda: PyFlat(metric="inner_product", dim=2),
        lambda: PyFlat(2, metric="inner_product"),
        lambda: PyFlat(2, "inner_product"),
    ],
)
def test_constructor_binds_by_position_or_keyword(call):
    index = call()
    index.insert(vector=[1.0, 2.0])
    index.create(vectors=[[3.0, 4.0]])
    assert index.search(k=2, query=[1.0, 0.0]) == [(0, 1.0), (1, 3.0)]
    assert index.search([1.0, 0.0], None) == [(0, 1.0)]
