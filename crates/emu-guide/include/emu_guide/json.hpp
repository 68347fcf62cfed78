#pragma once
// The Guide's JSON model: objects keep their members in insertion order.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "emu_core/json_depth.hpp"

namespace emu_guide {

using Json = nlohmann::ordered_json;

// Arrays and objects nest at most this deep in what is read.
inline constexpr int MAX_DEPTH = emu_core::json_depth::MAX_DEPTH;

// One JSON value; none when the text is not JSON (a NUL byte anywhere included), holds a key twice
// in one object, nests deeper than MAX_DEPTH (refused before anything is built), or has anything
// but white space after the value.
std::optional<Json> parse_strict(std::string_view text);

// The compact text form (no white space, members in order; invalid UTF-8 replaced).
std::string compact(const Json& value);

}  // namespace emu_guide
