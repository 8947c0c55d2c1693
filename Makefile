# The two commands a user types: `make demo` and `make test`.
JOBS ?= $(shell nproc)
PYTHON ?= python3

.PHONY: deps build test test-cc test-py test-asan bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test-cc: build
	@ctest --preset release

# Python tests run against the module built by `pip install .`; the folder
# may not exist yet, which is not a failure.
test-py: deps
	@if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then \
	  $(PYTHON) -m pip install -q --disable-pip-version-check . && \
	  $(PYTHON) -m pytest -q tests/python; \
	else echo "no Python tests yet"; fi

test: test-cc test-py

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan

# Each benchmark reports its figures beside a peer measured in the same run.
bench:
	@bash scripts/install-deps.sh --bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@set -e; for b in build/bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; \
	for p in bench/*_bench.py; do [ -f "$$p" ] && ZORVA_BENCH_DIR=build/bench/bench $(PYTHON) "$$p"; done; true

clean:
	rm -rf build
