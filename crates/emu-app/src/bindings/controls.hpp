#pragma once
// The main window's table of inputs held down now: "key:<name>", "mouse:left" and
// "pad:<pad id>:<input>" to the control each holds.

#include <optional>
#include <string>
#include <unordered_map>

#include "bindings/bindings.hpp"

namespace kivrel::controls {

class Controls {
public:
    // Down with a control records it under the name (replacing what the name held); down
    // without one changes nothing; up removes the name's entry whatever it held.
    void set(const std::string& name, std::optional<bindings::Held> control, bool down);
    void clear() { held_.clear(); }
    const std::unordered_map<std::string, bindings::Held>& held() const { return held_; }
    std::optional<bindings::Held> get(const std::string& name) const;
    // True when any entry holds the control.
    bool holds(bindings::Held control) const;
    size_t size() const { return held_.size(); }
    bool empty() const { return held_.empty(); }

private:
    std::unordered_map<std::string, bindings::Held> held_;
};

}  // namespace kivrel::controls
