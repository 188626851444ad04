// The string hash of every table whose iteration order must say nothing
// about the order of insertion: each hasher built draws a random seed, so
// every table (and every run) orders its keys differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kestrel {

// A fresh random 64-bit seed.
std::uint64_t random_seed();

struct SeededHash {
  std::uint64_t seed = random_seed();
  std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
  std::size_t operator()(std::string_view s) const noexcept {
    // FNV-1a over the seed, then a final mix.
    std::uint64_t h = 1469598103934665603ull ^ seed;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

template <class T>
using SeededMap = std::unordered_map<std::string, T, SeededHash>;
using SeededSet = std::unordered_set<std::string, SeededHash>;

}  // namespace kestrel
