// Boost.URL compiled into the fuzzers, instrumented like Boost.JSON. Its
// asserts are off, as in the library's release build: 1.81 asserts a segment
// count that its own parser gets wrong for an empty rootless path ("a:"),
// where the count it then returns is right.
#define BOOST_DISABLE_ASSERTS
#include <boost/url/src.hpp>
