# The commands of the README. Each one installs what is missing first.
#
#   make run   the program alone, in build/: no test targets, no test packages, no npm
#   make test  everything, in build-test/, with warnings as errors
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CONFIGURE := cmake -S . $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps program-deps build run install test test-asan test-tsan bench fuzz clean format

all: build

deps:
	@./scripts/install-deps.sh

program-deps:
	@./scripts/install-deps.sh --program

# A build directory configured earlier (by hand, with the tests) is kept as it is.
$(BUILD_DIR)/CMakeCache.txt:
	$(CONFIGURE) -B $(BUILD_DIR) -DTAPWISE_TESTS=OFF

build: program-deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tapwise

# Starts the proxy from the repository root, where index.html and config.yaml live.
run: build
	./$(BUILD_DIR)/tapwise

# Installs bin/tapwise, share/tapwise/{index.html,pricing.yaml,config.example.yaml,
# tapwise.service} and share/doc/tapwise/README.md under PREFIX.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

test: deps
	@echo "browser tests run in: $$($${CHROMIUM:-chromium} --version 2>/dev/null || echo 'no chromium found')"
	$(CONFIGURE) -B $(TEST_BUILD_DIR) -DTAPWISE_TESTS=ON -DTAPWISE_WERROR=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	cd $(TEST_BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 900

# The unit and process-level suites under AddressSanitizer with UndefinedBehaviorSanitizer
# (build-asan/) and under ThreadSanitizer (build-tsan/).
test-asan: deps
	./scripts/sanitize.sh address

test-tsan: deps
	./scripts/sanitize.sh thread

bench: export TAPWISE_BENCH_DEPS = 1
bench: deps
	$(CONFIGURE) -B $(BUILD_DIR) -DTAPWISE_TESTS=ON -DTAPWISE_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	./bench/run.sh $(BUILD_DIR)

fuzz: export TAPWISE_FUZZ_DEPS = 1
fuzz: deps
	./scripts/fuzz.sh

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR)
