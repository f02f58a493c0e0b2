// save(path), load(path, *, mmap=False) and pickling of kelpra_index's
// classes: one index per file, in the format of src/io (docs/format.md).
// Pickling goes through the very bytes a file holds.
#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    case FileError::OlderVersion:
      return "has format version " + std::to_string(f.detail) + ", whose " + cls +
             " layout (the graph's own copy of every vector) this kelpra_index no longer reads: load it with the "
             "kelpra_index that wrote it and save it again from an index built anew";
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
    case FileError::Stopped:  // only by Ctrl-C, whose KeyboardInterrupt is raised instead of this
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      throw nb::python_error();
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

// The system calls of a save or a load, failing (ECANCELED) once `stop` is
// raised: Ctrl-C ends a save between two pieces written (at most a few
// megabytes behind on the disk: the writer keeps the rest written), and the
// writer then removes its temporary file and leaves the old one as it was
// (src/io).
class StoppableOps final : public io::FileOps {
 public:
  explicit StoppableOps(const StopFlag& stop) : stop_(stop) {}
  ssize_t write(int fd, const void* data, std::size_t bytes) override {
    return stopped() ? -1 : io::FileOps::write(fd, data, bytes);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t bytes, off_t offset) override {
    return stopped() ? -1 : io::FileOps::pwrite(fd, data, bytes, offset);
  }
  ssize_t pread(int fd, void* data, std::size_t bytes, off_t offset) override {
    return stopped() ? -1 : io::FileOps::pread(fd, data, bytes, offset);
  }
  int fsync(int fd) override { return stopped() ? -1 : io::FileOps::fsync(fd); }

 private:
  bool stopped() const noexcept {
    if (!stop_.load(std::memory_order_relaxed)) return false;
    errno = ECANCELED;
    return true;
  }
  const StopFlag& stop_;
};

// Runs `work` with the interpreter lock released, holding the index's lock
// for reading, Ctrl-C raising its stop flag; a failure it returns is raised
// here.
void released(IndexLock& lock, const std::function<io::FileResult<Ok>(StopFlag&)>& work, const char* cls,
              const std::string* path, const char* doing) {
  std::optional<io::FileFailure> failed;
  run_released(lock, Access::Shared, [] { return false; }, [&](StopFlag& stop, bool) {
    auto r = work(stop);
    if (!r) failed = r.error();
  });
  if (failed) raise_failure(*failed, cls, path, doing);
}

// The contents of an index's file, under its lock, in bytes objects of at
// most `piece` bytes each, one after another; the bytes are written with the
// interpreter lock released.
template <class Py, class Encode>
std::vector<nb::bytes> to_pieces(const Py& self, Encode encode, const char* cls, std::uint64_t piece) {
  std::vector<nb::bytes> out;
  with_lock(self.lock, Access::Shared, [&] {
    io::Encoded e;
    auto r = encode(self, e);
    auto size = r ? io::encoded_size(e.contents) : io::FileResult<std::uint64_t>(r.error());
    if (!size) raise_failure(size.error(), cls, nullptr, "pickle");
    std::vector<std::span<std::byte>> spans;
    for (std::uint64_t at = 0, n = 0; at < size.value(); at += n) {
      n = std::min(piece, size.value() - at);
      out.push_back(nb::steal<nb::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n))));
      if (!out.back().is_valid()) throw nb::python_error();
      spans.push_back({reinterpret_cast<std::byte*>(PyBytes_AS_STRING(out.back().ptr())), static_cast<std::size_t>(n)});
    }
    std::optional<io::FileFailure> failed;
    run_watched([&](StopFlag& stop) {
      if (auto w = io::encode_into(e.contents, std::span<const std::span<std::byte>>(spans), &stop); !w)
        failed = w.error();
    });
    if (failed) raise_failure(*failed, cls, nullptr, "pickle");
  });
  return out;
}

// A piece of a pickled index's bytes. Pickle copies each piece into its
// output, and each out of its input, without a check for signals of its
// own; a piece runs the signal handlers when it is reduced and when it is
// made again, so Ctrl-C ends a pickling or an unpickling between two pieces
// instead of after a copy of the whole state (a fifth of a second per
// 100 MB here).
struct StatePiece {
  nb::bytes data;
};

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

// The size of those pieces.
constexpr std::uint64_t kStatePiece = std::uint64_t{8} << 20;

// The bytes of an unpickled state: one bytes object (what __getstate__
// gives), or a tuple of pieces (what pickling gives: StatePieces, or bytes).
std::vector<std::span<const std::byte>> bytes_of(nb::handle state, const char* cls) {
  auto refused = [cls] {
    return nb::type_error((std::string("cannot unpickle ") + cls + ": the state is not bytes").c_str());
  };
  auto bytes = [](nb::handle b) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(b.ptr())),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
  };
  std::vector<std::span<const std::byte>> out;
  if (PyBytes_Check(state.ptr())) {
    out.push_back(bytes(state));
    return out;
  }
  if (!PyTuple_Check(state.ptr())) throw refused();
  for (nb::handle item : nb::borrow<nb::tuple>(state)) {
    if (nb::isinstance<StatePiece>(item)) item = nb::cast<StatePiece&>(item).data;
    if (!PyBytes_Check(item.ptr())) throw refused();
    out.push_back(bytes(item));
  }
  return out;
}

// What differs between the classes: each one's file kind, how its parts are
// written, read back, and put into a Python object at a given address.
struct FlatFiles {
  using Py = PyFlatIndex;
  using Parts = index::FlatIndex;
  static constexpr const char* cls = "FlatIndex";
  static constexpr const char* kind = "flat";
  static io::FileResult<Ok> encode(const Py& self, io::Encoded& e) { return io::encode_flat(self.core, e); }
  static io::FileResult<Parts> decode(const io::OpenedIndex& file) {
    Parts out(1, metrics::Metric::Euclidean);
    if (auto r = io::decode_flat(file, out); !r) return r.error();
    return out;
  }
  static Py* place(void* at, Parts&& parts) {
    Py* self = new (at) Py(1, metrics::Metric::Euclidean);
    self->core = std::move(parts);
    return self;
  }
};

struct HnswFiles {
  using Py = PyHNSWIndex;
  using Parts = io::HnswParts;
  static constexpr const char* cls = "HNSWIndex";
  static constexpr const char* kind = "hnsw";
  static io::FileResult<Ok> encode(const Py& self, io::Encoded& e) {
    return io::encode_hnsw(self.store, *self.graph, self.ef_search.load(), e);
  }
  static io::FileResult<Parts> decode(const io::OpenedIndex& file) { return io::decode_hnsw(file); }
  static Py* place(void* at, Parts&& parts) {
    Py* self = new (at) Py(parts.store.dim(), parts.store.metric(), std::move(parts.graph), parts.ef_search);
    self->store = std::move(parts.store);
    self->attach_rows();
    return self;
  }
};

template <class F>
void save(const typename F::Py& self, nb::handle path_arg) {
  const std::string path = to_path(path_arg);
  released(self.lock, [&](StopFlag& stop) -> io::FileResult<Ok> {
    io::Encoded e;
    if (auto r = F::encode(self, e); !r) return r;
    StoppableOps ops(stop);
    return io::save_file(path, e.contents, ops);
  }, F::cls, &path, "save");
}

template <class F>
nb::object load(nb::handle /*cls*/, nb::handle path_arg, bool map) {
  const std::string path = to_path(path_arg);
  std::optional<typename F::Parts> parts;
  IndexLock unshared;
  released(unshared, [&](StopFlag& stop) -> io::FileResult<Ok> {
    StoppableOps ops(stop);
    auto file = io::OpenedIndex::open(path, map, F::kind, ops, &stop);
    if (!file) return file.error();
    auto decoded = F::decode(file.value());
    if (!decoded) return decoded.error();
    parts.emplace(std::move(decoded).value());
    return Ok{};
  }, F::cls, &path, "load");
  void* memory = ::operator new(sizeof(typename F::Py));
  typename F::Py* self;
  try {
    self = F::place(memory, std::move(*parts));
  } catch (...) {
    ::operator delete(memory);
    throw;
  }
  return nb::cast(self, nb::rv_policy::take_ownership);
}

template <class F>
nb::bytes getstate(const typename F::Py& self) {
  return to_pieces(self, [](const typename F::Py& s, io::Encoded& e) { return F::encode(s, e); }, F::cls,
                   std::numeric_limits<std::uint64_t>::max())[0];
}

// What pickle asks for, at every protocol: the class made anew
// (copyreg.__newobj__, the default reduction of protocol 2 and later, which
// protocols 0 and 1 pickle as a plain call of that function), then
// __setstate__ with the file's bytes in StatePieces. Below protocol 3 pickle
// has no opcode for bytes and writes each piece as a latin-1 str that
// codecs.encode turns back into bytes (larger and slower than protocol 3 and
// later, but the same pieces of the same bytes).
template <class F>
nb::object reduce_ex(nb::handle self, int /*protocol*/) {
  const auto& index = nb::cast<const typename F::Py&>(self);
  auto pieces = to_pieces(index, [](const typename F::Py& s, io::Encoded& e) { return F::encode(s, e); }, F::cls,
                          kStatePiece);
  nb::list state;
  for (nb::bytes& piece : pieces) state.append(nb::cast(StatePiece{std::move(piece)}));
  return nb::make_tuple(nb::module_::import_("copyreg").attr("__newobj__"), nb::make_tuple(self.type()),
                        nb::tuple(state));
}

template <class F>
void setstate(typename F::Py* self, nb::handle state) {
  const auto bytes = bytes_of(state, F::cls);
  std::optional<typename F::Parts> parts;
  std::optional<io::FileFailure> failed;
  // `state` is the caller's, alive until the call returns.
  run_watched([&](StopFlag& stop) {
    auto file = io::OpenedIndex::from_pieces(bytes, F::kind, &stop);
    if (!file) {
      failed = file.error();
      return;
    }
    auto decoded = F::decode(file.value());
    if (!decoded) {
      failed = decoded.error();
      return;
    }
    parts.emplace(std::move(decoded).value());
  });
  if (failed) raise_failure(*failed, F::cls, nullptr, "unpickle");
  F::place(self, std::move(*parts));
}

// cls.name = classmethod(function): called on the class, `function` gets it
// first.
void add_class_method(nb::handle cls, const char* name, nb::object function) {
  nb::object method = nb::steal(PyClassMethod_New(function.ptr()));
  if (!method.is_valid() || PyObject_SetAttrString(cls.ptr(), name, method.ptr()) != 0) throw nb::python_error();
}


template <class F>
void add_file_methods() {
  nb::handle cls = nb::type<typename F::Py>();
  const std::string name = F::cls;
  nb::cpp_function_def(&save<F>, nb::scope(cls), nb::name("save"), nb::is_method(), "path"_a.none(),
                       nb::sig("def save(self, path: _Path) -> None"),
                       "Write the index to the file `path`, replacing it whole or not at all.");
  const std::string load_sig = "def load(cls, path: _Path, *, mmap: bool = False) -> " + name;
  add_class_method(cls, "load",
                   nb::cpp_function(&load<F>, nb::name("load"), "cls"_a, "path"_a.none(), nb::kw_only(),
                                    "mmap"_a = false, nb::sig(load_sig.c_str()),
                                    "The index saved in the file `path`; with mmap=True its vectors are read in "
                                    "place from the file, mapped read-only."));
  nb::cpp_function_def(&getstate<F>, nb::scope(cls), nb::name("__getstate__"), nb::is_method(),
                       nb::sig("def __getstate__(self) -> bytes"));
  nb::cpp_function_def(&setstate<F>, nb::scope(cls), nb::name("__setstate__"), nb::is_method(), "state"_a.none(),
                       nb::sig("def __setstate__(self, state: bytes | tuple[object, ...]) -> None"));
  nb::cpp_function_def(&reduce_ex<F>, nb::scope(cls), nb::name("__reduce_ex__"), nb::is_method(), "protocol"_a,
                       nb::sig("def __reduce_ex__(self, protocol: SupportsIndex) -> str | tuple[object, ...]"));
}

}  // namespace

void register_files(nb::module_& m) {
  nb::class_<StatePiece>(m, "_StatePiece", "A piece of a pickled index's bytes (see __reduce_ex__).")
      .def("__init__", [](StatePiece* piece, nb::bytes data) {
        check_signals();
        new (piece) StatePiece{std::move(data)};
      }, "data"_a)
      .def("__reduce__", [](nb::handle piece) {
        check_signals();
        return nb::make_tuple(piece.type(), nb::make_tuple(nb::cast<const StatePiece&>(piece).data));
      }, nb::sig("def __reduce__(self) -> tuple[type[_StatePiece], tuple[bytes]]"));
  add_file_methods<FlatFiles>();
  add_file_methods<HnswFiles>();
}

}  // namespace kelpra::nbi
