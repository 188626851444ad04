// Invariant checks for the fuzzers: a broken one prints its reason and aborts,
// which libFuzzer reports as a finding with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                \
  do {                                                       \
    if (!(cond)) {                                           \
      std::fprintf(stderr, "invariant failed: %s: ", #cond); \
      std::fprintf(stderr, __VA_ARGS__);                     \
      std::fputc('\n', stderr);                              \
      std::abort();                                          \
    }                                                        \
  } while (0)

inline std::string_view fuzz_bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
