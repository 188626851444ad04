/*
 * Joins two draws from the random device into one seed.
 */
#include "seeded_hash.hpp"

#include <random>

namespace kestrel {

std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace kestrel
