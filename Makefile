# The two commands a user types: `make demo` and `make test`.
JOBS ?= $(shell nproc)
PYTHON ?= python3

.PHONY: deps build demo test test-cc test-py test-asan bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test-cc: build
	@ctest --preset release

# Installs the module and runs a short session: store, relate, search,
# recall, close and reopen.
demo: deps
	@$(PYTHON) -m pip install -q --disable-pip-version-check .
	@$(PYTHON) examples/quickstart.py

# Python tests run against the module built by `pip install .`; a missing or
# empty test folder is not a failure.
test-py: deps
	@if ls tests/python/test_*.py >/dev/null 2>&1; then \
	  $(PYTHON) -m pip install -q --disable-pip-version-check . && \
	  cd tests/python && $(PYTHON) -m pytest -q -p no:cacheprovider .; \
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
	@$(PYTHON) -m pip install -q --disable-pip-version-check .  # for the benches that import the module
	@set -e; for b in build/bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; \
	for p in bench/*_bench.py; do [ -f "$$p" ] && ZORVA_BENCH_DIR=build/bench/bench $(PYTHON) "$$p"; done; true

clean:
	rm -rf build
