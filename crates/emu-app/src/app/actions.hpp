#pragma once
// The application's actions, under the application's name (declared in actions/, below the
// windows that handle them).

#include "actions/actions.hpp"

namespace kivrel::app {
using namespace kivrel::actions;
}  // namespace kivrel::app
