// Coverage feedback for libFuzzer from GCC's instrumentation.
//
// GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every
// basic block, a callback libFuzzer does not read (it reads clang's guards and
// PC tables). libFuzzer does read "extra counters": any bytes placed in the
// section __libfuzzer_extra_counters. So each call hashes its return address
// (the block) with the previous block's hash into one byte counter, AFL's edge
// coverage, and libFuzzer sees new edges and how often they are taken.
//
// Built into the fuzzer binaries only, never instrumented itself.
#include <cstddef>
#include <cstdint>

namespace {

constexpr size_t kEdges = size_t(1) << 16;

__thread uintptr_t t_previous;  // the previous block's hash, shifted: a->b and b->a differ

inline uintptr_t Mix(uintptr_t pc) {
  pc ^= pc >> 17;
  pc *= uintptr_t(0xed5ad4bbu);
  pc ^= pc >> 11;
  return pc;
}

}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t jov_fuzz_edges[kEdges];

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const uintptr_t here = Mix(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  uint8_t& c = jov_fuzz_edges[(here ^ t_previous) & (kEdges - 1)];
  // Saturating, so an edge taken 256 times does not look untaken.
  if (c != 0xff) ++c;
  t_previous = here >> 1;
}

// trace-cmp also reports floating-point comparisons, which libFuzzer has no
// callbacks for.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
