/*
 * Forwards the player's text helpers to emu_core::utf8.
 */
#include "text.hpp"

#include "emu_core/utf8.hpp"

namespace emu_mkxp::text {

std::string lossy(std::string_view s) { return emu_core::utf8::lossy(s); }

std::string_view trim(std::string_view s) { return emu_core::utf8::trim(s); }

bool ascii_iequal(std::string_view a, std::string_view b) { return emu_core::utf8::ascii_iequal(a, b); }

}  // namespace emu_mkxp::text
