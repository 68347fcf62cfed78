/*
 * Parses plain ADDRESS:VALUE patches written in hex into a single write op. The write width comes
 * from how many digits the value has.
 */
#include "emu_cheats/raw.hpp"

#include <fmt/format.h>

#include "emu_cheats/cheats.hpp"
#include "emu_cheats/cht.hpp"
#include "text.hpp"

namespace emu_cheats::raw {

using emu_core::err;

// Accepts one optional leading plus and at least one hex digit in either case. The range is
// checked after every digit, so 123456789 fails at its ninth digit while leading zeros are
// allowed.
emu_core::Result<uint32_t, std::string> hex(std::string_view t) {
    auto fail = [&] { return err(fmt::format("not a hex number: {}", quoted(t))); };
    std::string_view digits = t;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return fail();
    uint64_t value = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return fail();
        value = value * 16 + uint64_t(d);
        if (value > 0xFFFFFFFF) return fail();
    }
    return uint32_t(value);
}

emu_core::Result<ops::Op, std::string> patch(std::string_view t) {
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return err(fmt::format("not an ADDRESS:VALUE patch: {}", quoted(t)));
    std::string_view address = cht::trim(t.substr(0, colon));
    std::string_view value = cht::trim(t.substr(colon + 1));
    size_t n = text::length(value);
    // 1 or 2 digits give a byte, 3 or 4 a halfword and 5 to 8 a word, so 1FF writes 2 bytes.
    // Length counts code points, so any non-digit is rejected later by hex.
    uint8_t width = n >= 1 && n <= 2 ? 1 : n <= 4 && n >= 3 ? 2 : n >= 5 && n <= 8 ? 4 : 0;
    if (width == 0) return err(fmt::format("a value has 1 to 8 hex digits: {}", quoted(value)));
    auto a = hex(address);
    if (!a) return err(std::move(a).error());
    auto v = hex(value);
    if (!v) return err(std::move(v).error());
    return ops::Op(ops::Write{width, *a, *v});
}

}  // namespace emu_cheats::raw
