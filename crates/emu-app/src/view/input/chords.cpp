/*
 * Turns each pad's input edges into effects, holding back a modifier hotkey per pad until the next
 * input on that pad shows whether it starts a chord. A later Action or Control hotkey uses the
 * chord, and the modifier never reaches the game. Any other input first sends the held modifier as
 * a press. When the modifier itself is released, its record is dropped and the game gets whatever
 * part of the modifier it has not yet seen.
 */
#include "view/input/chords.hpp"

namespace kivrel::chords {

using bindings::Hotkey;

std::vector<Effect> Chords::event(const std::string& pad, const std::string& input, bool pressed,
                                  const bindings::HotkeyMap& hotkeys) {
    std::vector<Effect> out;
    auto hk = hotkeys.find(input);
    auto rec = pads_.find(pad);
    if (pressed) {
        if (rec == pads_.end()) {
            if (hk != hotkeys.end() && hk->second.kind == Hotkey::Kind::Modifier) {
                pads_[pad] = Record{input, State::Waiting};
            } else {
                out.push_back(Effect{Effect::Input{input, true}});
            }
            return out;
        }
        State& s = rec->second.state;
        if (hk != hotkeys.end() && s != State::PassedOn && hk->second.kind == Hotkey::Kind::Action) {
            s = State::Chorded;
            out.push_back(Effect{Effect::Action{hk->second.action}});
        } else if (hk != hotkeys.end() && s != State::PassedOn && hk->second.kind == Hotkey::Kind::Control) {
            s = State::Chorded;
            out.push_back(Effect{Effect::Control{hk->second.control, input}});
        } else {
            // Once PassedOn, later hotkeys on this pad also reach the game as plain inputs until
            // the modifier is released.
            if (s == State::Waiting) {
                s = State::PassedOn;
                out.push_back(Effect{Effect::Input{rec->second.modifier, true}});
            }
            out.push_back(Effect{Effect::Input{input, true}});
        }
        return out;
    }
    if (rec != pads_.end() && rec->second.modifier == input) {
        Record r = std::move(rec->second);
        pads_.erase(rec);
        switch (r.state) {
            // A tap with no chord reaches the game as a press and a release together.
            case State::Waiting:
                out.push_back(Effect{Effect::Input{r.modifier, true}});
                out.push_back(Effect{Effect::Input{r.modifier, false}});
                break;
            case State::Chorded: break;
            case State::PassedOn: out.push_back(Effect{Effect::Input{r.modifier, false}}); break;
        }
        return out;
    }
    out.push_back(Effect{Effect::Input{input, false}});
    return out;
}

}  // namespace kivrel::chords
