#pragma once
// The system prompt sent with every Guide question.

#include <optional>
#include <string>
#include <vector>

#include "emu_guide/game.hpp"
#include "emu_guide/sources.hpp"
#include "emu_guide/wiki.hpp"

namespace emu_guide::prompt {

std::string system_prompt(const game::GameContext& game, const std::vector<sources::Source>& sources, bool web,
                          const std::optional<pictures::Wiki>& picture_wiki);

}  // namespace emu_guide::prompt
