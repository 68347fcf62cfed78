/*
 * Tracks which named inputs are held and the bindings::Held control each one holds, in one map
 * that presses fill and releases empty.
 */
#include "bindings/controls.hpp"

namespace kivrel::controls {

void Controls::set(const std::string& name, std::optional<bindings::Held> control, bool down) {
    if (!down) {
        held_.erase(name);
        return;
    }
    if (control) held_[name] = *control;
}

std::optional<bindings::Held> Controls::get(const std::string& name) const {
    auto it = held_.find(name);
    if (it == held_.end()) return std::nullopt;
    return it->second;
}

bool Controls::holds(bindings::Held control) const {
    // Scans every entry in turn, because several names may hold the same control.
    for (const auto& [name, held] : held_)
        if (held == control) return true;
    return false;
}

}  // namespace kivrel::controls
