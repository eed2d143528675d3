# Vesk: the two everyday commands are `make run` and `make test`.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= 2
PY := /usr/bin/python3
WERROR := $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=
# DEPS=0 leaves the packages alone (a root whose packages come from its lists).
DEPS ?= 1

.PHONY: all deps configure build test test-format test-unit test-python test-fuzz test-windows test-sanitizers \
        test-debian13 \
        tsan asan bench fuzz run demo soak clean package windows

all: build

deps:
	@[ "$(DEPS)" = 0 ] || scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# The Debian package (build/vesk_VERSION_debianN_ARCH.deb, N the release that
# builds it), which the install suite of
# tests/package installs in a throwaway root.
package: build
	@cmake --build $(BUILD) -j$(JOBS) --target package

# Every suite: C++ unit tests, Python suites, short fuzz runs, the Windows
# layer under Wine, the sanitizer builds and, from Debian 12, the Debian 13
# stage. Fails on the first failing suite.
test: package
	@$(MAKE) --no-print-directory test-format test-unit test-python test-fuzz test-windows test-sanitizers \
	  test-debian13

test-format:
	@scripts/check-format.sh

test-unit:
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600

# The Python suites, by name: a folder that goes missing fails the run.
PY_SUITES := tests/interop tests/desktop tests/wayland tests/e2e tests/reliability tests/package
test-python:
	@VESK_BUILD=$(abspath $(BUILD)) $(PY) -m pytest -q -rsx -p no:cacheprovider $(PY_SUITES)

test-fuzz:
	@scripts/fuzz.sh replay && scripts/fuzz.sh short

test-windows:
	@scripts/test-windows.sh
	@scripts/test-windows-program.sh

# The whole program for Windows (mingw-w64, against the cached sysroot, which
# is built when missing) and its installer, in build-mingw/.
windows:
	@scripts/windows-build.sh

test-sanitizers:
	@scripts/test-sanitizers.sh

# In a Debian 13 root (cached in ~/.cache/vesk): the build with warnings as
# errors, ctest, the package and its suite on a fresh Debian 13, and the steps
# of scripts/debian13/steps/.
test-debian13:
	@JOBS=$(JOBS) scripts/test-debian13.sh

tsan: deps
	@scripts/test-sanitizers.sh tsan

asan: deps
	@scripts/test-sanitizers.sh asan

bench: build
	@scripts/install-deps.sh --bench
	@scripts/bench.sh

# FUZZ_SECONDS=… per target (scripts/fuzz.sh has the default).
fuzz: deps
	@scripts/fuzz.sh long

run: build
	@scripts/run.sh $(BUILD)

demo: build
	@scripts/demo.sh $(BUILD)

soak: build
	@scripts/soak.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-*
