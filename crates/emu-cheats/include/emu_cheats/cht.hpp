#pragma once
// The first pass over a cheat text: lines into sections.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu_cheats/cheats.hpp"

namespace emu_cheats::cht {

struct Section {
    std::string name;
    std::vector<CodeLine> code_lines;
    uint32_t line = 0;
    bool enabled = true;
    std::optional<device::Device> device;
    bool operator==(const Section&) const = default;
};

// The text's lines, numbered from 1; CR LF ends a line like LF.
std::vector<std::string_view> lines(std::string_view text);
// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);
// Every section of the text, or the first header error.
emu_core::Result<std::vector<Section>, ParseError> sections(std::string_view text);

}  // namespace emu_cheats::cht
