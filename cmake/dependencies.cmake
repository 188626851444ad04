# What the module and the other targets take JSON, URL and formatting from:
# Boost.JSON and Boost.URL compiled once, into kestrel_deps, from their
# single-file sources (Debian's static Boost archives are not position-
# independent, and its shared ones would have to travel with the wheel), and
# fmt header-only. Every target that links kestrel_deps gets all three; none
# links Boost::json, Boost::url or fmt::fmt, so one binary holds one copy.
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)

# Nothing of Boost's or fmt's is exported from the module: only what a source
# marks for export (the module's init function) is visible.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

set(KESTREL_DEPS_SOURCE_DIR ${CMAKE_BINARY_DIR}/kestrel_deps)
file(CONFIGURE OUTPUT ${KESTREL_DEPS_SOURCE_DIR}/boost_json.cpp CONTENT "#include <boost/json/src.hpp>\n")
# Asserts off as in Boost's release build of the library: 1.81 asserts a
# segment count that its own parser gets wrong for an empty rootless path.
file(CONFIGURE OUTPUT ${KESTREL_DEPS_SOURCE_DIR}/boost_url.cpp
  CONTENT "#define BOOST_DISABLE_ASSERTS\n#include <boost/url/src.hpp>\n")

add_library(kestrel_deps STATIC ${KESTREL_DEPS_SOURCE_DIR}/boost_json.cpp ${KESTREL_DEPS_SOURCE_DIR}/boost_url.cpp)
set_target_properties(kestrel_deps PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Optimized in every build type, as a packaged library is: the sanitized Debug
# suite parses bodies of tens of MiB within its time limits.
target_compile_options(kestrel_deps PRIVATE -O2)
target_compile_definitions(kestrel_deps PUBLIC BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
target_link_libraries(kestrel_deps PUBLIC Boost::headers fmt::fmt-header-only)

# The module exports its init function and nothing else: the C++ runtime's
# inline functions and Boost's visible types would be exported otherwise.
file(CONFIGURE OUTPUT ${KESTREL_DEPS_SOURCE_DIR}/module.map
  CONTENT "{\n  global: PyInit__kestrel_lib;\n  local: *;\n};\n")
set(KESTREL_MODULE_LINK_OPTIONS "LINKER:--version-script=${KESTREL_DEPS_SOURCE_DIR}/module.map")
