/*
 * Declares the question field's editing actions as types without data, each made by one macro that
 * also registers it with the action registry while the header's inline variables are initialized.
 * The registered name is "guide_composer::" followed by the type's name, and the builder always
 * makes a fresh default object whatever JSON it is handed. Since the actions carry nothing, any
 * two of the same type compare equal. `bindings` in actions.cpp maps keystrokes onto these types,
 * and the Composer methods carry out the editing they describe.
 */
#pragma once
// The question field's actions ("guide_composer::…") and its key bindings in the key context "GuideComposer".

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "uifw/action.hpp"

// A field action: a record without data, registered by name at load time; building ignores any payload.
#define KIVREL_COMPOSER_ACTION(Name, Docs)                                                                   \
    struct Name : ::uifw::ActionBase<Name> {                                                                 \
        static constexpr const char* action_name = "guide_composer::" #Name;                                 \
        bool operator==(const Name&) const { return true; }                                                  \
    };                                                                                                       \
    inline const bool Name##_registered = ::uifw::ActionRegistry::register_action(::uifw::ActionInfo{         \
        Name::action_name, typeid(Name),                                                                     \
        [](const ::nlohmann::json&) -> ::uifw::Result<std::unique_ptr<::uifw::Action>> {                     \
            return std::unique_ptr<::uifw::Action>(std::make_unique<Name>());                                \
        },                                                                                                   \
        {}, std::nullopt, Docs});

namespace kivrel::guide::composer {

// `#Name` turns the token into text, so `Submit` is registered as "guide_composer::Submit", with
// the second argument as its description. Each `Name##_registered` variable is inline, so the
// program has one such variable per action however many files include this header. Naming an
// action twice would define two structs with the same name in this namespace and fail to compile.
// MoveUp's text describes two cases because Composer::move_up emits RecallLast when the field is
// empty.
KIVREL_COMPOSER_ACTION(Submit, "Sends the text.")
KIVREL_COMPOSER_ACTION(Cancel, "Leaves the field.")
KIVREL_COMPOSER_ACTION(Newline, "Starts a new line.")
KIVREL_COMPOSER_ACTION(MoveLeft, "Moves the caret a character left.")
KIVREL_COMPOSER_ACTION(MoveRight, "Moves the caret a character right.")
KIVREL_COMPOSER_ACTION(MoveUp, "Moves the caret a row up, or asks for the last message back in\nan empty field.")
KIVREL_COMPOSER_ACTION(MoveDown, "Moves the caret a row down.")
KIVREL_COMPOSER_ACTION(MoveWordLeft, "Moves the caret to the start of the word.")
KIVREL_COMPOSER_ACTION(MoveWordRight, "Moves the caret to the end of the word.")
KIVREL_COMPOSER_ACTION(MoveToLineStart, "Moves the caret to the start of its row.")
KIVREL_COMPOSER_ACTION(MoveToLineEnd, "Moves the caret to the end of its row.")
KIVREL_COMPOSER_ACTION(MoveToStart, "Moves the caret to the start of the text.")
KIVREL_COMPOSER_ACTION(MoveToEnd, "Moves the caret to the end of the text.")
KIVREL_COMPOSER_ACTION(SelectLeft, "Selects a character more to the left.")
KIVREL_COMPOSER_ACTION(SelectRight, "Selects a character more to the right.")
KIVREL_COMPOSER_ACTION(SelectUp, "Selects up a row.")
KIVREL_COMPOSER_ACTION(SelectDown, "Selects down a row.")
KIVREL_COMPOSER_ACTION(SelectWordLeft, "Selects to the start of the word.")
KIVREL_COMPOSER_ACTION(SelectWordRight, "Selects to the end of the word.")
KIVREL_COMPOSER_ACTION(SelectToLineStart, "Selects to the start of the row.")
KIVREL_COMPOSER_ACTION(SelectToLineEnd, "Selects to the end of the row.")
KIVREL_COMPOSER_ACTION(SelectToStart, "Selects to the start of the text.")
KIVREL_COMPOSER_ACTION(SelectToEnd, "Selects to the end of the text.")
KIVREL_COMPOSER_ACTION(SelectAll, "Selects all the text.")
KIVREL_COMPOSER_ACTION(Backspace, "Deletes the character before the caret, or the selection.")
KIVREL_COMPOSER_ACTION(Delete, "Deletes the character after the caret, or the selection.")
KIVREL_COMPOSER_ACTION(DeleteWordLeft, "Deletes back to the start of the word.")
KIVREL_COMPOSER_ACTION(DeleteWordRight, "Deletes on to the end of the word.")
KIVREL_COMPOSER_ACTION(DeleteToLineStart, "Deletes back to the start of the row.")
KIVREL_COMPOSER_ACTION(DeleteToLineEnd, "Deletes on to the end of the row.")
KIVREL_COMPOSER_ACTION(CopySelection, "Copies the selection.")
KIVREL_COMPOSER_ACTION(CutSelection, "Copies the selection and deletes it.")
KIVREL_COMPOSER_ACTION(Paste, "Puts the clipboard's text in place of the selection.")
KIVREL_COMPOSER_ACTION(ShowCharacterPalette, "Opens the system's emoji and symbols palette.")

// The field's 45 key bindings, general ones first, then the text-editing conventions.
std::vector<uifw::KeyBinding> bindings();

}  // namespace kivrel::guide::composer
