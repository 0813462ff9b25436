// Boost.JSON from its headers: the fuzz build cannot link Debian's libstdc++ build of it.
#include <boost/json/src.hpp>
