# The README's two commands: `make run` starts the main program, `make test` runs every test.
# Both install what is missing, configure and build first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench fuzz sanitize format clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	exec $(BUILD)/Orvane.Core $(ARGS)

# Each test holds one of JOBS processor slots (the `cpus` resource), but for those labelled
# `waits`, which mostly wait on what they start: they hold one of WAITING slots of their own
# and run beside the others (cmake/orvane.cmake).
WAITING ?= $(shell n=$$(( $(JOBS) / 2 )); [ $$n -ge 1 ] && echo $$n || echo 1)
cpus_file = printf '{"version":{"major":1,"minor":0},"local":[{"cpus":[{"id":"0","slots":%d}],"waits":[{"id":"0","slots":%d}]}]}\n' $(JOBS) $(WAITING)

test: build
	@$(cpus_file) > $(BUILD)/cpus.json
	ctest --test-dir $(BUILD) --output-on-failure -j $$(( $(JOBS) + $(WAITING) )) \
	  --resource-spec-file $(CURDIR)/$(BUILD)/cpus.json

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# libFuzzer targets under clang-19 (clang 14 lacks std::expected with libstdc++ 12). Each runs
# FUZZ_SECONDS over a scratch corpus seeded from fuzz/corpus/<name>, which stays untouched, JOBS
# of them at once (scripts/fuzz-run.sh).
# They are built in a tree of their own (optimised, no tests), or in FUZZ_TREE when given: a
# tree configured with ORVANE_FUZZ=ON already, such as the one `make sanitize` leaves.
FUZZ_TARGETS ?= der_reader_fuzz signed_data_fuzz signed_data_stream_fuzz tsresp_fuzz ocsp_walkers_fuzz manifest_fuzz http_request_fuzz \
                x509_fuzz pdf_reader_fuzz pdf_tstoken_fuzz xades_text_fuzz timestamp_push_fuzz \
                mobile_reply_fuzz p7s_content_fuzz update_records_fuzz
FUZZ_SECONDS ?= 30
FUZZ_TREE ?=
fuzz_tree = $(or $(FUZZ_TREE),$(BUILD)-fuzz)

fuzz:
	@bash scripts/install-deps.sh --fuzz
	@if [ -z "$(FUZZ_TREE)" ]; then \
	  cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 \
	    -DCMAKE_CXX_COMPILER=clang++-19 -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF; \
	fi
	cmake --build $(fuzz_tree) -j $(JOBS) --target $(FUZZ_TARGETS)
	@bash scripts/fuzz-run.sh $(fuzz_tree) $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

# The tests that need no display under AddressSanitizer (with LeakSanitizer) and UBSan, in a
# build of its own: only the test programs and what their tests run (no display test,
# benchmark or display-only program), compiled by clang-19 (the fuzz build's compiler, which
# compiles an instrumented tree in half of g++'s time) at -O0 with line tables. A finding ends
# the program that met it with its stack and fails the test; leaks that are not ours would be
# suppressed in cmake/sanitize/lsan.supp, each with its reason. clang's runtime looks for
# llvm-symbolizer-19 to name the frames; any other llvm-symbolizer does as well. The format
# check is the normal build's business and does not run here. The tree also carries
# libFuzzer's coverage instrumentation (ORVANE_FUZZ), so that `make fuzz FUZZ_TREE=$(BUILD)-asan`
# (CI's short fuzzing run) builds only the fuzz targets in it instead of a third tree.
SANITIZE_CC ?= clang-19
SANITIZE_CXX ?= clang++-19
SANITIZE_CFLAGS ?= -O0 -g1
sanitize: export ASAN_OPTIONS = detect_leaks=1:halt_on_error=1
sanitize: export LSAN_OPTIONS = suppressions=$(CURDIR)/cmake/sanitize/lsan.supp:print_suppressions=0
sanitize: export UBSAN_OPTIONS = halt_on_error=1:print_stacktrace=1

sanitize:
	@bash scripts/install-deps.sh --fuzz
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=$(SANITIZE_CC) \
	  -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX) -DORVANE_SANITIZE=ON -DORVANE_FUZZ=ON -DORVANE_DISPLAY_TESTS=OFF \
	  "-DCMAKE_C_FLAGS_DEBUG=$(SANITIZE_CFLAGS)" "-DCMAKE_CXX_FLAGS_DEBUG=$(SANITIZE_CFLAGS)"
	cmake --build $(BUILD)-asan -j $(JOBS) --target test_programs
	@$(cpus_file) > $(BUILD)-asan/cpus.json
	ASAN_SYMBOLIZER_PATH=$$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true) \
	  ctest --test-dir $(BUILD)-asan --output-on-failure -j $$(( $(JOBS) + $(WAITING) )) \
	  --resource-spec-file $(CURDIR)/$(BUILD)-asan/cpus.json -LE display -E '^format_check$$'

format:
	find internal cmd testing bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(BUILD)-asan
