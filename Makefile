# Vesk: the two everyday commands are `make run` and `make test`.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= 2
PY := /usr/bin/python3
WERROR := $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test test-unit test-python test-fuzz test-windows test-sanitizers \
        tsan asan bench fuzz run demo soak clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# Every suite: C++ unit tests, Python suites, short fuzz runs, the Windows
# layer under Wine and the sanitizer builds. Fails on the first failing suite.
test: build
	@$(MAKE) --no-print-directory test-unit test-python test-fuzz test-windows test-sanitizers

test-unit:
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

test-python:
	@dirs=$$(for d in tests/interop tests/desktop tests/e2e tests/reliability; do [ -d $$d ] && ls $$d/test_*.py >/dev/null 2>&1 && echo $$d; done); \
	if [ -n "$$dirs" ]; then VESK_BUILD=$(abspath $(BUILD)) $(PY) -m pytest -q -p no:cacheprovider $$dirs; fi

test-fuzz:
	@if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh replay && scripts/fuzz.sh short; fi

test-windows:
	@if [ -x scripts/test-windows.sh ]; then scripts/test-windows.sh; fi

test-sanitizers:
	@if [ -x scripts/test-sanitizers.sh ]; then scripts/test-sanitizers.sh; fi

tsan: deps
	@scripts/test-sanitizers.sh tsan

asan: deps
	@scripts/test-sanitizers.sh asan

bench: build
	@scripts/bench.sh

fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh long

run: build
	@scripts/run.sh $(BUILD)

demo: build
	@scripts/demo.sh $(BUILD)

soak: build
	@scripts/soak.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-*
