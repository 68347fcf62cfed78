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

// What reading does with a key an object already holds.
enum class Repeated { Refuse, LastWins };
// One JSON value read in time and memory that grow with the text (objects keep their members in
// order without looking each key up among the earlier ones). None when the text is not JSON, nests
// deeper than MAX_DEPTH (refused before anything is built), holds a NUL byte, or when an object
// repeats a key and `repeated` is Refuse; `error` then gets the reader's message.
// A repeated key under LastWins keeps its first place and takes the last value.
std::optional<Json> parse_ordered(std::string_view text, Repeated repeated, std::string* error = nullptr);

// The compact text form (no white space, members in order; invalid UTF-8 replaced).
std::string compact(const Json& value);

}  // namespace emu_guide
