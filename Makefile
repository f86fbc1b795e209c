# The two set-up commands: `make run` and `make test`. Both install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build test run bench fuzz thread-safety format format-check clean

deps:
	@bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	bash tools/run-dev.sh $(BUILD)

bench: build
	bash bench/run.sh $(BUILD)

# `make fuzz` builds the libFuzzer targets under tests/fuzz with clang and runs each for
# FUZZ_SECONDS (FUZZ_TARGETS: only those); a finding fails it and is kept under
# $(FUZZ_BUILD)/fuzz-findings.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DLUMORA_FUZZ=ON -DLUMORA_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# `make thread-safety` compiles the service's binary and every library it links with clang's
# thread-safety analysis, as errors (LUMORA_THREAD_SAFETY): state read or written without the
# mutex that guards it fails the build. Nothing is run; the tests and tools are not compiled.
TSA_BUILD ?= build-thread-safety
thread-safety: deps
	cmake -S . -B $(TSA_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DLUMORA_THREAD_SAFETY=ON -DLUMORA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(TSA_BUILD) -j $(JOBS) --target lumora

format:
	git ls-files --cached --others --exclude-standard '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD)
