// Boost.JSON's own sources, compiled with the fuzz targets' instrumentation so that its parser's branches
// guide the fuzzer too.
#include <boost/json/src.hpp>
