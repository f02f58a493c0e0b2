# make demo   - build kelpra into a fresh venv and run the demo of both indexes
# make test   - run every test: the C++ core tests (ctest) and the Python tests (pytest)
#
# VENV and BUILD may be overridden to keep several checkouts' builds apart.

VENV  ?= .venv
BUILD ?= build
PY    := $(VENV)/bin/python
# The venv carries the build tools (cmake, ninja), so a fresh machine needs
# only a C++ compiler, CPython 3.13 and, for the C++ tests, GoogleTest.
export PATH := $(abspath $(VENV))/bin:$(PATH)
CMAKE_TEST_DIR := $(BUILD)/cpp-tests
CXX_WERROR ?= $(if $(CI),ON,OFF)

.PHONY: demo test test-cpp test-python test-sanitize install venv bench clean

$(PY):
	python=$$(scripts/find-python) && "$$python" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet "scikit-build-core>=0.10" cmake ninja

venv: $(PY)

install: $(PY)
	$(PY) -m pip install --quiet --no-build-isolation \
	    -C build-dir=$(BUILD)/wheel -C cmake.define.KELPRA_WERROR=$(CXX_WERROR) ".[test,shard]"

demo: install
	$(PY) demo.py

test-cpp: $(PY)
	cmake -S . -B $(CMAKE_TEST_DIR) -G Ninja -DKELPRA_BUILD_TESTS=ON -DKELPRA_WERROR=$(CXX_WERROR)
	cmake --build $(CMAKE_TEST_DIR)
	ctest --test-dir $(CMAKE_TEST_DIR) --output-on-failure --no-tests=error

test-python: install
	$(PY) -m pytest -q

test: test-cpp test-python

# The benchmarks, with the peers when they install, and the C++ driver that
# counts distances per insertion and per query; bench/shard.py uses 8 CPUs.
bench: install
	$(PY) -m pip install --quiet ".[bench]" || $(PY) -m pip install --quiet numpy
	cmake -S . -B $(BUILD)/bench-driver -G Ninja -DKELPRA_BUILD_TESTS=OFF -DKELPRA_BUILD_BENCH=ON
	cmake --build $(BUILD)/bench-driver --target hnsw_core
	$(PY) bench/flat.py
	$(PY) bench/hnsw.py --core $(BUILD)/bench-driver/bench/hnsw_core
	$(PY) bench/shard.py

clean:
	rm -rf $(BUILD) $(VENV)

# The C++ core tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: $(PY)
	cmake -S . -B $(BUILD)/cpp-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DKELPRA_BUILD_TESTS=ON -DKELPRA_SANITIZE=ON
	cmake --build $(BUILD)/cpp-sanitize
	ctest --test-dir $(BUILD)/cpp-sanitize --output-on-failure --no-tests=error
