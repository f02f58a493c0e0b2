// save(path), load(path, *, mmap=False) and pickling of kelpra_index's
// classes: one index per file, in the format of src/io (docs/format.md).
// Pickling goes through the very bytes a file holds.
#include <nanobind/nanobind.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "index_module/classes.hpp"
#include "index_module/objects.hpp"
#include "io/index_file.hpp"

namespace kelpra::nbi {
namespace {

namespace nb = nanobind;
using namespace nb::literals;

// A path argument: str, bytes or os.PathLike, as the file system takes it.
std::string to_path(nb::handle value) {
  nb::object fs = nb::steal(PyOS_FSPath(value.ptr()));
  if (!fs.is_valid()) {
    PyErr_Clear();
    throw nb::type_error(("argument 'path': expected str, bytes or os.PathLike, not " +
                          std::string(Py_TYPE(value.ptr())->tp_name))
                             .c_str());
  }
  if (PyUnicode_Check(fs.ptr())) fs = nb::steal(PyUnicode_EncodeFSDefault(fs.ptr()));
  if (!fs.is_valid()) throw nb::python_error();
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(fs.ptr(), &data, &size);
  if (std::memchr(data, 0, static_cast<std::size_t>(size)) != nullptr)
    throw nb::value_error("argument 'path': embedded null byte");
  return std::string(data, static_cast<std::size_t>(size));
}

// What is wrong with a file (or pickled bytes), in words.
std::string what_is_wrong(const io::FileFailure& f, const char* cls) {
  using io::FileError;
  const std::string subject(f.subject_view());
  switch (f.error) {
    case FileError::Truncated: return "is truncated: shorter than its header says";
    case FileError::SizeMismatch: return "has bytes past the end its header gives";
    case FileError::BadMagic: return "is not a kelpra_index file (its first bytes are not the format's magic)";
    case FileError::WrongByteOrder: return "was written on a machine of the other byte order";
    case FileError::NewerVersion:
      return "has format version " + std::to_string(f.detail) + ", newer than this kelpra_index reads (up to " +
             std::to_string(io::kFormatVersion) + ")";
    case FileError::HeaderCorrupt: return "is corrupt: its header fails its checksum";
    case FileError::BadHeader:
      return "is corrupt: its header holds impossible sizes or offsets (at byte " + std::to_string(f.detail) + ")";
    case FileError::ArrayCorrupt: return "is corrupt: the array '" + subject + "' fails its checksum";
    case FileError::MissingKey: return "lacks the key '" + subject + "'";
    case FileError::MissingArray: return "lacks the array '" + subject + "'";
    case FileError::WrongType: return "holds '" + subject + "' of another type or size than " + cls + " keeps";
    case FileError::BadContents: return "is inconsistent: its '" + subject + "' disagrees with the rest of it";
    case FileError::WrongKind: return "holds a '" + subject + "' index, not a " + cls;
    default: return std::string(io::name(f.error));
  }
}

// Raises the exception of a failure: OSError (of the errno's subclass) for a
// failed system call, MemoryError, else ValueError naming what is wrong.
[[noreturn]] void raise_failure(const io::FileFailure& f, const char* cls, const std::string* path, const char* doing) {
  using io::FileError;
  const std::string where = path ? "'" + *path + "'" : std::string(cls);
  switch (f.error) {
    case FileError::OutOfMemory: throw std::bad_alloc();
    case FileError::CreateFailed:
    case FileError::WriteFailed:
    case FileError::SyncFailed:
    case FileError::RenameFailed:
    case FileError::DirSyncFailed:
    case FileError::OpenFailed:
    case FileError::ReadFailed:
    case FileError::MapFailed: {
      static const char* const step[] = {"creating a temporary file beside it", "writing it", "syncing it",
                                         "renaming the temporary file over it", "syncing its folder, the new file in place",
                                         "opening it", "reading it", "mapping it"};
      const std::string msg = std::string("cannot ") + doing + " " + where + " (" + step[static_cast<int>(f.error)] +
                              "): " + std::strerror(f.sys_errno);
      nb::object name = path ? nb::steal(PyUnicode_DecodeFSDefaultAndSize(path->data(), static_cast<Py_ssize_t>(path->size())))
                             : nb::none();
      if (!name.is_valid()) throw nb::python_error();
      nb::object err = nb::steal(PyObject_CallFunction(PyExc_OSError, "isO", f.sys_errno, msg.c_str(), name.ptr()));
      if (!err.is_valid()) throw nb::python_error();
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
      throw nb::python_error();
    }
    default:
      throw nb::value_error(("cannot " + std::string(doing) + " " + where + ": the " + (path ? "file " : "state ") +
                             what_is_wrong(f, cls))
                                .c_str());
  }
}

// Runs `work` with the interpreter lock released, holding the index's lock
// for reading; a failure it returns is raised here.
void released(IndexLock& lock, const std::function<io::FileResult<Ok>()>& work, const char* cls,
              const std::string* path, const char* doing) {
  std::optional<io::FileFailure> failed;
  run_released(lock, Access::Shared, [] { return false; }, [&](StopFlag&, bool) {
    auto r = work();
    if (!r) failed = r.error();
  });
  if (failed) raise_failure(*failed, cls, path, doing);
}

// The contents of an index's file, under its lock.
template <class Py, class Encode>
nb::bytes to_bytes(const Py& self, Encode encode, const char* cls) {
  nb::bytes out;
  with_lock(self.lock, Access::Shared, [&] {
    io::Encoded e;
    auto r = encode(self.core, e);
    auto size = r ? io::encoded_size(e.contents) : io::FileResult<std::uint64_t>(r.error());
    if (!size) raise_failure(size.error(), cls, nullptr, "pickle");
    out = nb::steal<nb::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size.value())));
    if (!out.is_valid()) throw nb::python_error();
    auto* data = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(out.ptr()));
    if (auto w = io::encode_into(e.contents, {data, size.value()}); !w) raise_failure(w.error(), cls, nullptr, "pickle");
  });
  return out;
}

std::span<const std::byte> bytes_of(nb::handle state, const char* cls) {
  if (!PyBytes_Check(state.ptr()))
    throw nb::type_error((std::string("cannot unpickle ") + cls + ": the state is not bytes").c_str());
  return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(state.ptr())),
          static_cast<std::size_t>(PyBytes_GET_SIZE(state.ptr()))};
}

// ---------------------------------------------------------------- FlatIndex

constexpr const char* kFlat = "FlatIndex";

void flat_save(const PyFlatIndex& self, nb::handle path_arg) {
  const std::string path = to_path(path_arg);
  released(self.lock, [&]() -> io::FileResult<Ok> {
    io::Encoded e;
    if (auto r = io::encode_flat(self.core, e); !r) return r;
    return io::save_file(path, e.contents);
  }, kFlat, &path, "save");
}

nb::object flat_load(nb::handle /*cls*/, nb::handle path_arg, bool map) {
  const std::string path = to_path(path_arg);
  std::unique_ptr<PyFlatIndex> out = std::make_unique<PyFlatIndex>(1, metrics::Metric::Euclidean);
  IndexLock unshared;
  released(unshared, [&]() -> io::FileResult<Ok> {
    auto file = io::OpenedIndex::open(path, map, "flat");
    if (!file) return file.error();
    return io::decode_flat(file.value(), out->core);
  }, kFlat, &path, "load");
  return nb::cast(out.release(), nb::rv_policy::take_ownership);
}

void flat_setstate(PyFlatIndex* self, nb::handle state) {
  const auto bytes = bytes_of(state, kFlat);
  index::FlatIndex loaded(1, metrics::Metric::Euclidean);
  auto file = io::OpenedIndex::from_bytes(bytes, "flat");
  auto r = file ? io::decode_flat(file.value(), loaded) : io::FileResult<Ok>(file.error());
  if (!r) raise_failure(r.error(), kFlat, nullptr, "unpickle");
  new (self) PyFlatIndex(1, metrics::Metric::Euclidean);
  self->core = std::move(loaded);
}

// cls.name = classmethod(function): called on the class, `function` gets it
// first.
void add_class_method(nb::handle cls, const char* name, nb::object function) {
  nb::object method = nb::steal(PyClassMethod_New(function.ptr()));
  if (!method.is_valid() || PyObject_SetAttrString(cls.ptr(), name, method.ptr()) != 0) throw nb::python_error();
}

}  // namespace

void register_files(nb::module_&) {
  nb::handle flat = nb::type<PyFlatIndex>();
  nb::cpp_function_def(&flat_save, nb::scope(flat), nb::name("save"), nb::is_method(), "path"_a.none(),
                       nb::sig("def save(self, path: _Path) -> None"),
                       "Write the index to the file `path`, replacing it whole or not at all.");
  add_class_method(flat, "load",
                   nb::cpp_function(&flat_load, nb::name("load"), "cls"_a, "path"_a.none(), nb::kw_only(),
                                    "mmap"_a = false,
                                    nb::sig("def load(cls, path: _Path, *, mmap: bool = False) -> FlatIndex"),
                                    "The index saved in the file `path`; with mmap=True its vectors are read in "
                                    "place from the file, mapped read-only."));
  nb::cpp_function_def([](const PyFlatIndex& self) { return to_bytes(self, io::encode_flat, kFlat); },
                       nb::scope(flat), nb::name("__getstate__"), nb::is_method(),
                       nb::sig("def __getstate__(self) -> bytes"));
  nb::cpp_function_def(&flat_setstate, nb::scope(flat), nb::name("__setstate__"), nb::is_method(), "state"_a.none(),
                       nb::sig("def __setstate__(self, state: bytes) -> None"));
}

}  // namespace kelpra::nbi
