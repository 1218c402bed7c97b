# The commands of the README. Each one installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps build run test test-asan test-tsan bench fuzz clean format

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the proxy from the repository root, where index.html and config.yaml live.
run: build
	./$(BUILD_DIR)/tapwise

test: build
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 900

# The unit and process-level suites under AddressSanitizer with UndefinedBehaviorSanitizer
# (build-asan/) and under ThreadSanitizer (build-tsan/).
test-asan: deps
	./scripts/sanitize.sh address

test-tsan: deps
	./scripts/sanitize.sh thread

bench: export TAPWISE_BENCH_DEPS = 1
bench: deps
	cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAPWISE_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	./bench/run.sh $(BUILD_DIR)

fuzz: export TAPWISE_FUZZ_DEPS = 1
fuzz: deps
	./scripts/fuzz.sh

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
