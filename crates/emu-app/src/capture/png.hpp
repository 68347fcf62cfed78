#pragma once
// Captures are written with the program's one PNG writer.

#include "png/png.hpp"

namespace kivrel::capture {
namespace png = kivrel::png;
}  // namespace kivrel::capture
