#pragma once
// The menu bar, under the application's name (built in actions/, below the main window that
// refreshes it).

#include "actions/menus.hpp"

namespace kivrel::app {
using namespace kivrel::actions;
}  // namespace kivrel::app
