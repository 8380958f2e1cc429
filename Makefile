# Every target that builds first runs the bootstrap, so a fresh machine needs nothing else.
PY      := .venv/bin/python
BUILD   := build
ASAN    := build-asan
JOBS    ?= $(shell nproc)
PYBIND  = $(shell $(PY) -m pybind11 --cmakedir)
export PYTHONPATH := $(CURDIR)/$(BUILD)/python

.PHONY: all bootstrap build test test-cpp test-py sanitize demo bench clean fuzz fuzz-build fuzz-ci \
        fuzz-paths

all: build

bootstrap:
	@bash scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$(PYBIND) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-py: build
	$(PY) -m pytest -q tests/python

# ASan + UBSan build of the C++ tests (engine internals; no Python modules).
sanitize: bootstrap
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON \
	  -DTAVRIN_PYTHON_MODULES=OFF >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-cpp test-py sanitize fuzz-ci

demo: build
	$(PY) examples/demo.py

# Benchmark peers (librosa, pedalboard, pyfftw) are not needed by the tests.
bench: build
	@$(PY) -m pip install -q --disable-pip-version-check -r requirements-bench.txt || \
	  echo "bench: some peers did not install; their columns are skipped"
	@for f in bench/*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ)

# Coverage-guided fuzzing (libFuzzer, ASan, UBSan) of the decoders' in-memory entry points.
# `make fuzz` runs each target for FUZZ_SECONDS; `fuzz-ci` (part of `test`) a short budget
# (the agreement target: FUZZ_CI_AGREE_RUNS inputs drawn from a fixed seed).
# A crash is copied to tests/fuzz/regressions/<target>/, which every test build replays.
FUZZ            := build-fuzz
FUZZ_SECONDS    ?= 60
FUZZ_CI_SECONDS ?= 20
FUZZ_CI_AGREE_RUNS ?= 3000
FUZZ_TARGETS    := $(notdir $(basename $(wildcard tests/fuzz/fuzz_*.cpp)))

fuzz-build:
	@TAVRIN_FUZZ_DEPS=1 bash scripts/bootstrap.sh
	@cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DTAVRIN_FUZZ=ON -DTAVRIN_PYTHON_MODULES=OFF \
	  -DTAVRIN_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	bash tests/fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

fuzz-ci: fuzz-build
	bash tests/fuzz/run.sh $(FUZZ) $(FUZZ_CI_SECONDS) $(FUZZ_CI_AGREE_RUNS)

# Mutated fuzz_agree seeds through the entry points libFuzzer does not reach (loads by path,
# AudioStream, a pipe, load_overlapped); not part of `test`. Inputs on which the paths part
# are kept, with a note of what disagreed, in FUZZ_PATHS_OUT.
FUZZ_PATHS_SECONDS ?= 300
FUZZ_PATHS_OUT     ?= $(BUILD)/fuzz-paths/kept

fuzz-paths: build
	@[ -d $(BUILD)/fuzz-paths/seeds ] || { $(PY) tests/fuzz/make_seeds.py $(BUILD)/fuzz-paths/seeds.tmp && \
	  mv $(BUILD)/fuzz-paths/seeds.tmp $(BUILD)/fuzz-paths/seeds; }
	$(PY) tests/fuzz/mutate_paths.py $(BUILD)/fuzz-paths/seeds/fuzz_agree $(FUZZ_PATHS_OUT) \
	  $(FUZZ_PATHS_SECONDS) 2>$(BUILD)/fuzz-paths/decoders.log
