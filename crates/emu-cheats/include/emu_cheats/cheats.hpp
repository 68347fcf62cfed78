#pragma once
// Cheat texts read into cheats for the emulation session.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "emu_cheats/device.hpp"
#include "emu_cheats/keys.hpp"
#include "emu_cheats/ops.hpp"
#include "emu_core/result.hpp"
#include "emu_core/rom_patch.hpp"
#include "emu_core/system.hpp"

namespace emu_cheats {

// One Action Replay DS code line: first word, second word.
using ArdsPair = std::array<uint32_t, 2>;

// What a cheat does: compiled operations, or Action Replay DS codes run as written.
struct CheatCode {
    struct Ops {
        std::vector<ops::Op> ops;
        bool operator==(const Ops&) const = default;
    };
    struct ActionReplayDs {
        std::vector<ArdsPair> pairs;
        bool operator==(const ActionReplayDs&) const = default;
    };
    std::variant<Ops, ActionReplayDs> value;

    bool operator==(const CheatCode&) const = default;
};

struct Cheat {
    CheatCode code;
    std::string name;
    bool enabled = true;
    device::Device device = device::Device::Raw;
    bool operator==(const Cheat&) const = default;
};

// The first error of a cheat text.
struct ParseError {
    std::string text;  // what is wrong
    uint32_t line = 0;  // 1-based
    std::optional<device::Device> device;

    // "line {}: {}", or "line {} ({}): {}" with the device's name.
    std::string message() const;
    bool operator==(const ParseError&) const = default;
};

// Reads a cheat text for a game of `system`; all cheats, or the first error.
emu_core::Result<std::vector<Cheat>, ParseError> parse(emu_core::System system, std::string_view text);

// The ROM patches of the enabled cheats, in list order.
std::vector<emu_core::RomPatch> rom_patches(std::span<const Cheat> cheats);

// A message about one code, with the line it concerns.
struct CodeError {
    uint32_t line = 0;
    std::string message;
    bool operator==(const CodeError&) const = default;
};

// One token of a cheat's code lines: a raw patch's write, or one code of the device's digit count.
struct Item {
    uint32_t line = 0;
    std::variant<ops::Op, uint64_t> value;

    bool is_number() const { return value.index() == 1; }
    uint64_t number() const { return std::get<1>(value); }
    bool operator==(const Item&) const = default;
};

using CodeLine = std::pair<uint32_t, std::string>;

// Tokenises code lines into codes of the device's digit count and raw patches.
emu_core::Result<std::vector<Item>, ParseError> items(std::span<const CodeLine> code_lines, device::Device device);

// The items with every code decrypted under the device's key ("gsa" and "par3"; others unchanged).
std::vector<Item> decrypted(device::Device device, std::span<const Item> items, Keys& keys);

// Compiles GameShark Advance and Pro Action Replay v3 codes (either of their tags).
emu_core::Result<std::vector<ops::Op>, CodeError> compile_gba16(device::Device device, std::span<const Item> items,
                                                                Keys& keys);

// Text in double quotes with backslash escapes, as messages quote what the user wrote.
std::string quoted(std::string_view text);

}  // namespace emu_cheats
