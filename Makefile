# Two commands do everything on a fresh machine:
#   make run    builds dorv and runs it on the bundled example
#   make test   builds and runs every test (SAN=address,undefined or SAN=thread for a sanitizer build)
# and two more put dorv on the machine and take it away again:
#   make install     the program in $(PREFIX)/bin, its manual page in $(PREFIX)/share/man/man1
#   make uninstall   removes those two files (give the same PREFIX and DESTDIR)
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
PREFIX ?= /usr/local
DESTDIR ?=
bindir := $(DESTDIR)$(PREFIX)/bin
man1dir := $(DESTDIR)$(PREFIX)/share/man/man1

.PHONY: all deps run-deps install-deps configure build run test install uninstall fuzz bench clean

all: build

deps:
	@bash tools/install_deps.sh

run-deps:
	@bash tools/install_deps.sh run

install-deps:
	@bash tools/install_deps.sh install

configure:
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(if $(SAN),RelWithDebInfo,Release) -DDORV_SANITIZE=$(SAN) >/dev/null

build: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: run-deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target dorv
	./$(BUILD_DIR)/dorv examples/query.fa examples/subject.fa
	@echo "The example: random DNA (6 kb query, 9 kb subject) with 3 planted homologous segments (about 25% substitutions, 4% indels; one on the reverse strand)."
	@echo "Its answer key is examples/planted.tsv (0-based starts and ends, strand). Hits with large E-values (Ev:) are chance hits: -E 1e-3 leaves them out."

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The program and its manual page, written from tools/manual.py. The program is built
# first; a build folder that is already configured (a sanitizer build, say) is built as it
# was configured. NOBUILD=1 installs the program as it stands in BUILD_DIR, building nothing
# (`sudo make install NOBUILD=1` after a build as yourself; the install test, which must not
# relink a program that other tests are running).
install: install-deps
ifeq ($(NOBUILD),)
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || $(MAKE) configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target dorv
else
	@[ -x $(BUILD_DIR)/dorv ] || { echo "no program in $(BUILD_DIR): build it first (make build)" >&2; exit 1; }
endif
	@/usr/bin/python3 tools/manual.py man $(BUILD_DIR)/dorv.1
	install -d $(bindir) $(man1dir)
	install -m 755 $(BUILD_DIR)/dorv $(bindir)/dorv
	install -m 644 $(BUILD_DIR)/dorv.1 $(man1dir)/dorv.1

uninstall:
	rm -f $(bindir)/dorv $(man1dir)/dorv.1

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
