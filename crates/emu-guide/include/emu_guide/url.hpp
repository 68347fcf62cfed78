#pragma once
// Percent-encoding for the sign-in address, its callback and the wiki look-ups.

#include <string>
#include <string_view>

namespace emu_guide::url {

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex); a space is "%20", never "+".
std::string encode(std::string_view text);

// "%XX" with two hex digits becomes that byte, "+" a space when asked; everything else is copied.
// Invalid UTF-8 in the result becomes U+FFFD. Never fails.
std::string decode_with(std::string_view text, bool plus_is_space);

}  // namespace emu_guide::url
