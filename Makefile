BUILD ?= build
JOBS ?= $(shell nproc)
PYTHON ?= /usr/bin/python3

.PHONY: deps configure build test check-includes cpp-test py-test format demo bench clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(PYTHON) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

cpp-test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

py-test: build
	@MIRELO_BUILD_DIR=$(CURDIR)/$(BUILD) $(PYTHON) -m pytest -q tests/python

# Imports the sample graph under examples/ into a scratch database and prints a few queries.
demo: build
	@PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/demo.py

# Every folder includes only folders below it in the layer order (src/README.md).
check-includes:
	@scripts/check-includes

test: check-includes cpp-test py-test

format:
	@find src tests bench python \( -name '*.h' -o -name '*.cpp' \) -print0 2>/dev/null | xargs -0 -r clang-format -i

bench: build
	@for b in $(BUILD)/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
