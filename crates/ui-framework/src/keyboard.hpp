#pragma once
#include "uifw/input.hpp"

namespace uifw::detail {
// US layout: under Shift a non-letter key reports its shifted character ("1" -> "!"); fills key_char
// for printable keys unless Control or the platform key is held.
void apply_shift_and_char(Keystroke& k);
}  // namespace uifw::detail
