#pragma once
// Colours and small pieces shared by the Debugger window's files.

#include <cstdint>
#include <string>

#include "probe/probe.hpp"
#include "uifw/element.hpp"

namespace kivrel::debugger_window::look {

constexpr uint32_t TEXT = 0x232327, MUTED = 0x6E6E78, ATTENTION = 0xA45E00, HIGHLIGHT = 0xD6ECFB,
                   MARK = 0xC83314, PANEL = 0xF4F4F5;

// Records the element's box in the window's probe file under `name`.
template <class D>
D part(D d, std::string name) {
    if (auto p = kivrel::probe::bordered_part(std::move(name), 0)) d = std::move(d).child(std::move(*p));
    return d;
}

}  // namespace kivrel::debugger_window::look
