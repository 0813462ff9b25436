// The one translation unit that compiles Boost.URL; other files include only its headers.
#include <boost/url/src.hpp>
