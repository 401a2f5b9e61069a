# Two commands do everything on a fresh machine:
#   make run    builds dorv and runs it on the bundled example
#   make test   builds and runs every test (SAN=address,undefined or SAN=thread for a sanitizer build)
MAKEFLAGS += --no-print-directory
SAN ?=
JOBS ?= $(shell nproc)
comma := ,
ifeq ($(SAN),)
BUILD_DIR ?= build
else
BUILD_DIR ?= build-$(subst $(comma),-,$(SAN))
endif
FUZZ_SECONDS ?= 60

.PHONY: all deps run-deps configure build run test fuzz bench clean

all: build

deps:
	@bash tools/install_deps.sh

run-deps:
	@bash tools/install_deps.sh run

configure:
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(if $(SAN),RelWithDebInfo,Release) -DDORV_SANITIZE=$(SAN) >/dev/null

build: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: run-deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target dorv
	./$(BUILD_DIR)/dorv examples/query.fa examples/subject.fa

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# libFuzzer harnesses, each run for FUZZ_SECONDS.
fuzz: deps
	@CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORV_BUILD_TESTS=OFF -DDORV_BUILD_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@set -e; for f in build-fuzz/*_fuzz; do \
	    name=$$(basename $$f); mkdir -p build-fuzz/corpus/$$name; \
	    echo "== $$name ($(FUZZ_SECONDS)s)"; \
	    $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 build-fuzz/corpus/$$name tests/fuzz/seeds/$$name 2>build-fuzz/$$name.log || { tail -50 build-fuzz/$$name.log; exit 1; }; \
	    tail -2 build-fuzz/$$name.log; \
	done

bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDORV_BUILD_TESTS=OFF -DDORV_BUILD_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-* 
