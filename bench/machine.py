"""What the benchmarks share: the machine they ran on, the kernel path kelpra
used there, the heap in use, and writing results as JSON.

The kernel path comes from the C++ driver (bench/hnsw_core --kernels), which
is built from the same sources and chooses its kernels the same way; without
it, the path is inferred from the CPU's flags and marked as inferred.
"""

import ctypes
import json
import os
import platform
import subprocess
import sys


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def kernel_path(core=None):
    """(name, how it is known): "scalar", "avx2" or "avx512"."""
    if core and os.path.exists(core):
        proc = subprocess.run([core, "--kernels"], capture_output=True, text=True)
        if proc.returncode == 0 and proc.stdout.strip():
            return proc.stdout.strip(), "reported by bench/hnsw_core"
    flags = cpu_flags()
    name = "avx512" if "avx512f" in flags else "avx2" if "avx2" in flags else "scalar"
    return name, "inferred from the CPU flags"


def machine(core=None):
    """The figures' context: CPU, instruction sets, load, kernel path."""
    flags = cpu_flags()
    path, how = kernel_path(core)
    try:
        load = os.getloadavg()[0]
    except OSError:
        load = None
    return {
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "avx2": "avx2" in flags,
        "avx512f": "avx512f" in flags,
        "kernels": path,
        "kernels_known_by": how,
        "load_average_1min": load,
        "python": sys.version.split()[0],
    }


def describe(m):
    isa = "AVX-512" if m["avx512f"] else "AVX2" if m["avx2"] else "no AVX2"
    load = f", load {m['load_average_1min']:.1f}" if m["load_average_1min"] is not None else ""
    return f"{m['cpu']} ({isa}, {m['cores']} cores{load}); kelpra kernels: {m['kernels']} ({m['kernels_known_by']})"


_libc = None


def heap_in_use():
    """Bytes the C allocator has handed out and not had back (glibc's
    mallinfo2), or None where that is not available."""
    global _libc

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                     "fsmblks", "uordblks", "fordblks", "keepcost")]

    try:
        if _libc is None:
            _libc = ctypes.CDLL(None)
            _libc.mallinfo2.restype = MallInfo2
        info = _libc.mallinfo2()
    except (OSError, AttributeError):
        return None
    return info.uordblks + info.hblkhd


def write_json(path, payload):
    with open(path, "w") as f:
        json.dump(payload, f, indent=2)
        f.write("\n")
