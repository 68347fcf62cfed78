#pragma once
// Small helpers of game opening, kept by the game controller: the name a list of paths is shown
// under, absolute paths, the keys of the battery saves that paths would use, and joined notes.

#include "game/controller.hpp"

namespace kivrel::view::opening {

using kivrel::game::absolute_paths;
using kivrel::game::display_name;
using kivrel::game::download_megabytes;
using kivrel::game::join;
using kivrel::game::same_paths;
using kivrel::game::save_keys;

}  // namespace kivrel::view::opening
