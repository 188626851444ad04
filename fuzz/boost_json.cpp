// Boost.JSON compiled into the fuzzers, so that it is instrumented too.
#include <boost/json/src.hpp>
