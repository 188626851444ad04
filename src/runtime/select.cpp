/*
 * Draws random bits from a per-thread generator, seeded once and lock-free.
 */
#include "runtime/select.hpp"

namespace kestrel::runtime {

bool coin_flip() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

}  // namespace kestrel::runtime
