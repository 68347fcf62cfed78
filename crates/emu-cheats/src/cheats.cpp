/*
 * Turns a cheat text into compiled cheats. cht::sections splits the text into sections, and each
 * section's device comes from its tag or from detection over its code lines. compile then
 * tokenises the lines with items, decrypts them when the device encrypts, and hands them to a
 * device's decoder. One Keys value, fresh for each parse, passes through the sections in order:
 * TEA reseeds and the CodeBreaker decoder, which holds the shared key by reference, can change how
 * later cheats decode. The first failing section ends the parse with its line and device.
 * rom_patches later gathers the ROM patch operations of enabled compiled cheats.
 */
#include "emu_cheats/cheats.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "emu_cheats/cht.hpp"
#include "emu_cheats/codebreaker.hpp"
#include "emu_cheats/codes.hpp"
#include "emu_cheats/detect.hpp"
#include "emu_cheats/gsa.hpp"
#include "emu_cheats/par3.hpp"
#include "emu_cheats/raw.hpp"
#include "text.hpp"

namespace emu_cheats {

using device::Device;
using emu_core::err;
using emu_core::System;

namespace {

using OpsResult = emu_core::Result<std::vector<ops::Op>, CodeError>;

// Any colon marks a line as a raw ADDRESS:VALUE patch, for items, game_genie and detect_device
// alike.
bool has_colon(std::string_view line) { return line.find(':') != std::string_view::npos; }

ParseError error(std::string text, uint32_t line, std::optional<Device> device) {
    return ParseError{std::move(text), line, device};
}

// Game Boy GameShark: 8 digits, type, value and byte-swapped address.
OpsResult gameshark(std::span<const Item> items) {
    std::vector<ops::Op> out;
    for (const Item& item : items) {
        if (!item.is_number()) {
            out.push_back(std::get<ops::Op>(item.value));
            continue;
        }
        uint32_t n = uint32_t(item.number());
        uint8_t type = uint8_t(n >> 24), value = uint8_t(n >> 16);
        uint32_t address = ((n & 0xFF) << 8) | ((n >> 8) & 0xFF);
        if (type == 0x01) out.push_back(ops::Write{1, address, value});
        else if (type >= 0x80 && type <= 0x9F) out.push_back(ops::BankedWrite{uint8_t(type & 0x0F), value, address});
        else
            return err(CodeError{item.line, fmt::format("code type {:02X} is not supported (01, 8x and 9x are)", type)});
    }
    return out;
}

// Returns -1 for any character that is not a hex digit, which the Game Genie check relies on.
int hex_value(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Game Boy Game Genie: ABC-DEF or ABC-DEF-GHI words, each a ROM patch.
OpsResult game_genie(std::span<const CodeLine> lines) {
    std::vector<ops::Op> out;
    for (const auto& [number, line] : lines) {
        if (has_colon(line)) {
            auto p = raw::patch(line);
            if (!p) return err(CodeError{number, p.error()});
            out.push_back(*p);
            continue;
        }
        std::string spaced = line;
        std::replace(spaced.begin(), spaced.end(), '+', ' ');
        for (std::string_view word : text::words(spaced)) {
            std::string digits;
            for (char c : word)
                if (c != '-') digits.push_back(c);
            bool ok = (digits.size() == 6 || digits.size() == 9) &&
                      std::all_of(digits.begin(), digits.end(), [](char c) { return hex_value(c) >= 0; });
            if (!ok) return err(CodeError{number, fmt::format("a Game Genie code is ABC-DEF or ABC-DEF-GHI, not {}", quoted(word))});
            // Only digits.size() entries are filled. A 6-digit code reads d[0] to d[5] and never
            // touches the compare digits.
            int d[9];
            for (size_t i = 0; i < digits.size(); ++i) d[i] = hex_value(digits[i]);
            uint8_t value = uint8_t((d[0] << 4) | d[1]);
            // Example: "0A1-B2C" gives value 0A and address ((C ^ F) << 12) | (1 << 8) | (B << 4)
            // | 2 = 31B2. A result of 8000 or above lies outside the ROM and is refused.
            uint32_t address = (uint32_t(d[5] ^ 0xF) << 12) | (uint32_t(d[2]) << 8) | (uint32_t(d[3]) << 4) | uint32_t(d[4]);
            if (address >= 0x8000)
                return err(CodeError{number, fmt::format("{} patches {:04X}, outside the ROM (0000-7FFF)", word, address)});
            std::optional<uint8_t> compare;
            if (digits.size() == 9) {
                // The compare byte comes from digits 6 and 8; digit 7 is not used.
                uint8_t gi = uint8_t((d[6] << 4) | d[8]);
                compare = uint8_t(((gi >> 2) | (gi << 6)) ^ 0xBA);
            }
            out.push_back(ops::RomPatches{{{address, value, compare}}});
        }
    }
    return out;
}

// Runs a decoder over items, with raw patches allowed between whole codes.
OpsResult drive(decode::Decoder& decoder, std::span<const Item> items) {
    std::vector<ops::Op> out;
    for (const Item& item : items) {
        if (item.is_number()) {
            if (auto message = decoder.code(item.number(), out)) return err(CodeError{item.line, *message});
            continue;
        }
        if (auto waiting = decoder.awaiting())
            return err(CodeError{item.line, fmt::format("expected {} before this patch", *waiting)});
        out.push_back(std::get<ops::Op>(item.value));
    }
    if (auto waiting = decoder.awaiting())
        return err(CodeError{items.empty() ? 0 : items.back().line, fmt::format("the cheat ends before {}", *waiting)});
    return out;
}

// Action Replay DS codes are kept as written, after checks of their types.
emu_core::Result<std::vector<ArdsPair>, CodeError> ards(std::span<const Item> items) {
    for (const Item& item : items)
        if (!item.is_number())
            return err(CodeError{item.line, "raw ADDRESS:VALUE patches can't be mixed with Action Replay DS codes; give them a cheat of their own"});
    std::vector<ArdsPair> pairs;
    for (const Item& item : items) pairs.push_back({uint32_t(item.number() >> 32), uint32_t(item.number())});
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto [w1, w2] = pairs[i];
        const uint32_t top = w1 >> 24;
        const uint32_t line = items[i].line;
        if (top >= 0xC4 && top <= 0xC6) return err(CodeError{line, fmt::format("code type {:02X} is not supported yet", top)});
        if ((top >= 0xC1 && top <= 0xCF) || (top >= 0xDD && top <= 0xDF))
            return err(CodeError{line, fmt::format("unknown code type {:02X}", top)});
        if (top == 0xD4 && (w1 & 0xFFFFFF) != 0)
            return err(CodeError{line, "D4 with an operation in its first word (a melonDS extension) is not supported"});
        if (top >= 0xE0 && top <= 0xEF) {
            // An E code's W2 bytes follow as data, 8 per line, rounded up. For example, W2 = 20
            // needs 3 lines. Those lines are skipped so that their data is not checked as code
            // types.
            uint64_t needed = (uint64_t(w2) + 7) / 8;
            uint64_t after = pairs.size() - i - 1;
            if (after < needed)
                return err(CodeError{line, fmt::format("an E code copying {} bytes needs {} data lines after it; the cheat has {}", w2, needed, after)});
            i += needed;
        }
    }
    return pairs;
}

// Drops raw patches so that scoring sees only codes.
std::vector<uint64_t> numbers(std::span<const Item> items) {
    std::vector<uint64_t> out;
    for (const Item& item : items)
        if (item.is_number()) out.push_back(item.number());
    return out;
}

// Compiles a section's code lines as the given device.
emu_core::Result<CheatCode, ParseError> compile(const cht::Section& s, Device device, Keys& keys) {
    auto fail = [&](CodeError e) { return err(error(std::move(e.message), e.line, device)); };
    switch (device) {
        case Device::Raw: {
            std::vector<ops::Op> out;
            for (const auto& [number, line] : s.code_lines) {
                auto p = raw::patch(line);
                if (!p) return err(error(p.error(), number, device));
                out.push_back(*p);
            }
            return CheatCode{CheatCode::Ops{std::move(out)}};
        }
        case Device::Gg: {
            auto r = game_genie(s.code_lines);
            if (!r) return fail(r.error());
            return CheatCode{CheatCode::Ops{std::move(*r)}};
        }
        default: break;
    }
    auto tokens = items(s.code_lines, device);
    if (!tokens) return err(std::move(tokens).error());
    switch (device) {
        case Device::Gs: {
            auto r = gameshark(*tokens);
            if (!r) return fail(r.error());
            return CheatCode{CheatCode::Ops{std::move(*r)}};
        }
        case Device::Cb: {
            codebreaker::CodeBreaker decoder(keys.codebreaker);
            auto r = drive(decoder, *tokens);
            if (!r) return fail(r.error());
            return CheatCode{CheatCode::Ops{std::move(*r)}};
        }
        case Device::Ards: {
            auto r = ards(*tokens);
            if (!r) return fail(r.error());
            return CheatCode{CheatCode::ActionReplayDs{std::move(*r)}};
        }
        // Reached by GameShark Advance and Pro Action Replay v3, encrypted or raw. Raw and Game
        // Genie have already returned.
        default: {
            auto r = compile_gba16(device, *tokens, keys);
            if (!r) return fail(r.error());
            return CheatCode{CheatCode::Ops{std::move(*r)}};
        }
    }
}

std::string joined_tags(std::initializer_list<Device> devices) {
    std::string out;
    for (Device d : devices) {
        if (!out.empty()) out += ", ";
        out += d.tag();
    }
    return out;
}

// Chooses the device of a section without tag.
emu_core::Result<Device, ParseError> detect_device(const cht::Section& s, System system, const Keys& keys) {
    std::vector<const CodeLine*> codes;
    for (const auto& l : s.code_lines)
        if (!has_colon(l.second)) codes.push_back(&l);
    if (codes.empty()) return Device(Device::Raw);
    if (system == System::Gb)
        for (const CodeLine* l : codes)
            if (l->second.find('-') != std::string::npos) return Device(Device::Gg);
    std::vector<size_t> counts;
    for (const CodeLine* l : codes) {
        auto digits = codes::hex_digits(l->second);
        if (!digits) return err(error(fmt::format("not a code: {}", quoted(l->second)), l->first, std::nullopt));
        counts.push_back(digits->size());
    }
    const uint32_t first = codes.front()->first;
    switch (system) {
        case System::Gb: return Device(Device::Gs);
        case System::Nds: return Device(Device::Ards);
        case System::RpgMaker: return err(error("RPG Maker games take no cheat codes", first, std::nullopt));
        case System::N3ds: return err(error("3DS games take no cheat codes", first, std::nullopt));
        case System::Gba: break;
    }
    // GBA sizes are read from digit counts. Lines of 12 mean CodeBreaker. Two 8-digit lines total
    // 16 and read as 16-digit codes, and three total 24 and read as CodeBreaker. A total of 48
    // fits both sizes and is refused as ambiguous.
    bool all12 = std::all_of(counts.begin(), counts.end(), [](size_t c) { return c % 12 == 0; });
    bool all16 = std::all_of(counts.begin(), counts.end(), [](size_t c) { return c % 16 == 0; });
    size_t total = 0;
    for (size_t c : counts) total += c;
    bool sixteen;
    if (all16 && !all12) sixteen = true;
    else if (all12 && !all16) return Device(Device::Cb);
    else if (total % 12 == 0 && total % 16 == 0)
        return err(error(fmt::format("these codes could be CodeBreaker (12 digits each) or GameShark Advance or Action "
                                     "Replay (16 digits each); add a device tag after the name, such as \"[name] {}\" "
                                     "or \"[name] {}\"",
                                     "cb", "gsa"),
                         first, std::nullopt));
    else if (total % 12 == 0) return Device(Device::Cb);
    else if (total % 16 == 0) sixteen = true;
    else
        return err(error("not a CodeBreaker code (XXXXXXXX YYYY), a GameShark Advance or Action Replay code (XXXXXXXX "
                         "YYYYYYYY) or a raw ADDRESS:VALUE patch",
                         first, std::nullopt));
    (void)sixteen;

    // Four candidates, each scored on its own decryption of the codes.
    auto tokens = items(s.code_lines, Device::Gsa);
    if (!tokens) return err(std::move(tokens).error());
    // Errors from here cite the section's first code line, even when it is a raw patch.
    const uint32_t any_first = s.code_lines.front().first;
    const Device candidates[] = {Device::Gsa, Device::Par3, Device::GsaRaw, Device::Par3Raw};
    int64_t scores[4];
    for (int i = 0; i < 4; ++i) {
        // Each trial decrypts with its own copy of the keys, so a DEADFACE reseed during scoring
        // cannot change the keys that later cheats use. The raw variants leave the codes as
        // written.
        Keys trial = keys;
        auto plain = numbers(decrypted(candidates[i], *tokens, trial));
        bool gsa_family = candidates[i] == Device::Gsa || candidates[i] == Device::GsaRaw;
        scores[i] = gsa_family ? detect::gsa_score(plain) : detect::par3_score(plain);
    }
    int64_t best = *std::max_element(scores, scores + 4);
    if (best < 1)
        return err(error(fmt::format("these codes don't look like GameShark Advance or Pro Action Replay v3 codes, "
                                     "encrypted or not; check them, or add a device tag to read them as one ({})",
                                     joined_tags({Device::Gsa, Device::Par3, Device::GsaRaw, Device::Par3Raw})),
                         any_first, std::nullopt));
    std::vector<Device> tied;
    for (int i = 0; i < 4; ++i)
        if (scores[i] == best) tied.push_back(candidates[i]);
    // A single best score decides the device. If several candidates tie, each is compiled with its
    // own key copy. A failure or any difference in the results is refused as ambiguous, and
    // identical results take the first tied candidate.
    if (tied.size() == 1) return tied.front();

    auto compile_with = [&](Device d) {
        Keys trial = keys;
        return compile_gba16(d, *tokens, trial);
    };
    auto reference = compile_with(tied[0]);
    for (size_t i = 1; i < tied.size(); ++i) {
        auto other = compile_with(tied[i]);
        if (!reference || !other || *reference != *other) {
            return err(error(fmt::format("these codes read as both {} and {}; add a device tag after the name, such as "
                                         "\"[name] {}\" or \"[name] {}\"",
                                         tied[0].name(), tied[i].name(), tied[0].tag(), tied[i].tag()),
                             any_first, std::nullopt));
        }
    }
    return tied.front();
}

}  // namespace

// Digits collect across lines, so a 16-digit code may span lines of 8 and 8 digits; it is numbered
// with the line where it started. A patch in the middle of a code, or leftover digits at the end,
// is refused. With at most 16 hex digits, stoull always fits.
emu_core::Result<std::vector<Item>, ParseError> items(std::span<const CodeLine> code_lines, Device device) {
    const size_t n = device.digits();
    std::vector<Item> out;
    std::string buffer;
    uint32_t started = 0;
    for (const auto& [number, line] : code_lines) {
        if (has_colon(line)) {
            if (!buffer.empty())
                return err(error(fmt::format("a code has {} hex digits; this one has {}", n, buffer.size()), started, device));
            auto p = raw::patch(line);
            if (!p) return err(error(p.error(), number, device));
            out.push_back(Item{number, *p});
            continue;
        }
        auto digits = codes::hex_digits(line);
        if (!digits) return err(error(fmt::format("not a code: {}", quoted(line)), number, device));
        for (char c : *digits) {
            if (buffer.empty()) started = number;
            buffer.push_back(c);
            if (buffer.size() == n) {
                out.push_back(Item{started, uint64_t(std::stoull(buffer, nullptr, 16))});
                buffer.clear();
            }
        }
    }
    if (!buffer.empty())
        return err(error(fmt::format("a code has {} hex digits; this one has {}", n, buffer.size()), started, device));
    return out;
}

// Only Gsa and Par3 decrypt, each with its own TEA key. A decrypted DEADFACE code reseeds that key
// from its W2 before the next code, so code order matters and the new key carries on to later
// cheats.
std::vector<Item> decrypted(Device device, std::span<const Item> in, Keys& keys) {
    std::vector<Item> out(in.begin(), in.end());
    if (device != Device::Gsa && device != Device::Par3) return out;
    TeaKey& key = device == Device::Gsa ? keys.gsa : keys.par3;
    for (Item& item : out) {
        if (!item.is_number()) continue;
        uint64_t plain = gsa::tea_decrypt(key, item.number());
        item.value = plain;
        if (uint32_t(plain >> 32) == 0xDEADFACE) gsa::reseed(key, uint32_t(plain));
    }
    return out;
}

// The shared keys are updated by decryption. The GSA family uses the GameSharkAdvance decoder, and
// every other device uses ProActionReplay, whose open blocks are closed only when decoding
// succeeded.
emu_core::Result<std::vector<ops::Op>, CodeError> compile_gba16(Device device, std::span<const Item> in, Keys& keys) {
    auto plain = decrypted(device, in, keys);
    if (device == Device::Gsa || device == Device::GsaRaw) {
        gsa::GameSharkAdvance decoder;
        return drive(decoder, plain);
    }
    par3::ProActionReplay decoder;
    auto r = drive(decoder, plain);
    if (r) decoder.finish(*r);
    return r;
}

// A tagged device must suit the game's system, and a device without a system, such as raw patches,
// suits any. Untagged sections are detected against the keys as they stand after the earlier
// cheats.
emu_core::Result<std::vector<Cheat>, ParseError> parse(System system, std::string_view t) {
    auto sections = cht::sections(t);
    if (!sections) return err(std::move(sections).error());
    Keys keys = Keys::fresh();
    std::vector<Cheat> out;
    for (const cht::Section& s : *sections) {
        Device device = Device::Raw;
        if (s.device) {
            device = *s.device;
            auto meant = device.system();
            if (meant && *meant != system)
                return err(error(fmt::format("this device is for the {}", device::system_name(*meant)), s.line, device));
        } else {
            auto detected = detect_device(s, system, keys);
            if (!detected) return err(std::move(detected).error());
            device = *detected;
        }
        auto code = compile(s, device, keys);
        if (!code) return err(std::move(code).error());
        out.push_back(Cheat{std::move(*code), s.name, s.enabled, device});
    }
    return out;
}

// Disabled cheats and Action Replay DS cheats add nothing here. The patches of every RomPatches
// operation are appended in order.
std::vector<emu_core::RomPatch> rom_patches(std::span<const Cheat> cheats) {
    std::vector<emu_core::RomPatch> out;
    for (const Cheat& c : cheats) {
        if (!c.enabled) continue;
        const auto* code = std::get_if<CheatCode::Ops>(&c.code.value);
        if (!code) continue;
        for (const ops::Op& op : code->ops)
            if (const auto* p = std::get_if<ops::RomPatches>(&op)) out.insert(out.end(), p->patches.begin(), p->patches.end());
    }
    return out;
}

}  // namespace emu_cheats
