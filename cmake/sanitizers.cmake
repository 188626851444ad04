# Sanitizer builds beyond the top level's KESTREL_SANITIZE (AddressSanitizer
# and UndefinedBehaviorSanitizer).
#   KESTREL_TSAN: ThreadSanitizer, for the C++ tests (scripts/tsan.sh).
# Included right after project(), before any target is defined.
include_guard(GLOBAL)

option(KESTREL_TSAN "Build with ThreadSanitizer" OFF)

if(KESTREL_TSAN)
  if(KESTREL_SANITIZE)
    message(FATAL_ERROR "KESTREL_TSAN and KESTREL_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Asio's reference counts (executors, strands) drop with a release
  # decrement followed by an acquire fence before the delete. That is correct,
  # but g++'s ThreadSanitizer does not model std::atomic_thread_fence, so every
  # last release of a strand executor reads as a race with the delete. Without
  # std::atomic Asio counts with acquire-release read-modify-writes, which the
  # sanitizer follows; nothing is suppressed.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
endif()
