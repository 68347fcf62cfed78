#pragma once

namespace kivrel {
// The program's version, named in every web request's user agent.
inline constexpr const char* VERSION = "0.1.0";
const char* version();
}  // namespace kivrel
