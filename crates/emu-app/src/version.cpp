#include "version.hpp"

namespace kivrel {
const char* version() { return VERSION; }
}  // namespace kivrel
