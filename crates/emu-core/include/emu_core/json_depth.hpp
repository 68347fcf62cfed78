#pragma once
// How deep JSON text nests, found before a reader builds anything for it: a parser stacks every
// level it enters, so text nested past any real need is refused by this scan first.

#include <string_view>

namespace emu_core::json_depth {

// Arrays and objects nest at most this deep in JSON read from outside.
inline constexpr int MAX_DEPTH = 256;

// The reader's message for text that nests deeper.
inline constexpr const char* TOO_DEEP = "arrays and objects nest more than 256 deep";

// Whether the text opens an array or an object inside `limit` others, in one pass that stops
// there. The text is read as nlohmann's parser reads it: brackets inside strings do not count, in
// a string a backslash takes the next byte with it, and a NUL byte ends the text. Where the text
// stops being JSON the parser stops too, so what follows a closing bracket that closes nothing is
// not looked at.
bool exceeds(std::string_view text, int limit = MAX_DEPTH);

}  // namespace emu_core::json_depth
