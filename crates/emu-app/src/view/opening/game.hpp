#pragma once
// The main window's game slot: the game controller over the window's session and the task of
// a load.

#include "game/controller.hpp"

namespace kivrel::view::opening {

template <class L>
using Load = kivrel::game::Load<L>;
template <class S, class L>
using Game = kivrel::game::Controller<S, L>;

}  // namespace kivrel::view::opening
