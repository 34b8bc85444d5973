// Boost.JSON compiled into the program where no prebuilt library exists (the Windows build).
#include <boost/json/src.hpp>
