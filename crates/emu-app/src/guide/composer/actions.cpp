/*
 * Builds the question field's key bindings from one fixed table of keystroke and action pairs, all
 * in the key context "GuideComposer". `bind` pairs a stroke with a new default-built action of the
 * given type, and `bindings` turns each row into a `uifw::KeyBinding`, ending the process on the
 * first stroke that fails to parse. Several actions sit on more than one stroke, and the returned
 * vector follows the table's order.
 */
#include "guide/composer/actions.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace kivrel::guide::composer {

namespace {

// The shared pointer to the `uifw::Action` base lets rows holding different action types share one
// element type; each call makes its own action object.
template <class A>
std::pair<const char*, std::shared_ptr<const uifw::Action>> bind(const char* stroke) {
    return {stroke, std::make_shared<A>()};
}

}  // namespace

std::vector<uifw::KeyBinding> bindings() {
    // Nothing here checks for duplicate strokes; a stroke listed twice would give two bindings.
    const std::pair<const char*, std::shared_ptr<const uifw::Action>> table[] = {
        bind<Submit>("enter"),
        bind<Newline>("shift-enter"),
        bind<Newline>("alt-enter"),
        bind<Cancel>("escape"),
        bind<MoveLeft>("left"),
        bind<MoveRight>("right"),
        bind<MoveUp>("up"),
        bind<MoveDown>("down"),
        bind<MoveToLineStart>("home"),
        bind<MoveToLineEnd>("end"),
        bind<SelectLeft>("shift-left"),
        bind<SelectRight>("shift-right"),
        bind<SelectUp>("shift-up"),
        bind<SelectDown>("shift-down"),
        bind<SelectToLineStart>("shift-home"),
        bind<SelectToLineEnd>("shift-end"),
        bind<SelectAll>("secondary-a"),
        bind<Backspace>("backspace"),
        bind<Backspace>("shift-backspace"),
        bind<Delete>("delete"),
        bind<CopySelection>("secondary-c"),
        bind<CutSelection>("secondary-x"),
        bind<Paste>("secondary-v"),
        // Text-editing conventions. The command-key ones are written "secondary" as in the main key map, so
        // they are the same keystrokes as its bindings on every platform (Ctrl+Backspace on Linux).
        bind<MoveWordLeft>("alt-left"),
        bind<MoveWordRight>("alt-right"),
        bind<MoveToLineStart>("secondary-left"),
        bind<MoveToLineEnd>("secondary-right"),
        bind<MoveToLineStart>("ctrl-a"),
        bind<MoveToLineEnd>("ctrl-e"),
        bind<MoveToStart>("secondary-up"),
        bind<MoveToEnd>("secondary-down"),
        bind<SelectWordLeft>("alt-shift-left"),
        bind<SelectWordRight>("alt-shift-right"),
        bind<SelectToLineStart>("secondary-shift-left"),
        bind<SelectToLineEnd>("secondary-shift-right"),
        bind<SelectToStart>("secondary-shift-up"),
        bind<SelectToEnd>("secondary-shift-down"),
        bind<Backspace>("ctrl-h"),
        bind<Delete>("ctrl-d"),
        bind<DeleteWordLeft>("alt-backspace"),
        bind<DeleteWordRight>("alt-delete"),
        bind<DeleteToLineStart>("secondary-backspace"),
        bind<DeleteToLineEnd>("secondary-delete"),
        bind<DeleteToLineEnd>("ctrl-k"),
        bind<ShowCharacterPalette>("ctrl-cmd-space"),
    };
    std::vector<uifw::KeyBinding> out;
    // Exactly one binding is made per table row.
    out.reserve(std::size(table));
    for (auto& [stroke, action] : table) {
        // Every binding gets the same context string, so all 45 apply only where that key context
        // is active.
        auto b = uifw::KeyBinding::create(stroke, *action, std::string("GuideComposer"));
        if (!b) {
            // The strokes are constants; one that does not parse is a programming error.
            std::fprintf(stderr, "guide composer: %s\n", b.error().message().c_str());
            std::abort();
        }
        // The parsed binding is moved out of the result once the error check has passed.
        out.push_back(std::move(*b));
    }
    return out;
}

}  // namespace kivrel::guide::composer
