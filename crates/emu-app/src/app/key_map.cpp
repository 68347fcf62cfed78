/*
 * Builds the application's fixed shortcut table once and turns it into the UI framework's key
 * bindings. Each entry pairs a keystroke text with a shared, immutable action object and an
 * optional context name. default_key_map walks the table in order and parses each entry with
 * uifw::KeyBinding::create, so table order is binding order. A stroke listed more than once, such
 * as secondary-w, differs only by its context. A stroke that fails to parse prints the parser's
 * error and aborts at start.
 */
#include "app/key_map.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/actions.hpp"

namespace kivrel::app {
namespace {

// Builds an A from the arguments, which are taken by value, and returns it as a shared pointer to
// a const Action, so one vector can hold actions of every type.
template <class A, class... Args>
std::shared_ptr<const uifw::Action> make(Args... args) {
    return std::make_shared<const A>(args...);
}

}  // namespace

const std::vector<DefaultBinding>& default_bindings() {
    // The immediately invoked lambda runs on the first call only. C++ initialises this static once
    // even when threads race, and every later call returns the same vector by reference.
    static const std::vector<DefaultBinding> table = [] {
        // One empty context, reused by every entry that names no context.
        const std::optional<std::string> none;
        return std::vector<DefaultBinding>{
            {"secondary-,", make<OpenSettings>(), none},
            {"secondary-o", make<OpenRom>(), none},
            {"secondary-shift-a", make<AddToLibrary>(), none},
            {"secondary-shift-g", make<OpenStore>(), none},
            {"secondary-alt-r", make<Randomize>(), none},
            {"secondary-i", make<GameInfo>(), "Emulator"},
            {"secondary-backspace", make<RemoveFromLibrary>(), "Emulator"},
            {"secondary-w", make<CloseGame>(), none},
            {"secondary-w", make<CloseWindow>(), "Settings"},
            {"secondary-w", make<CloseWindow>(), "Debugger"},
            {"secondary-m", make<Minimize>(), none},
            {"secondary-t", make<SwitchPlayer>(), none},
            {"secondary-p", make<TogglePause>(), none},
            {"secondary-r", make<Reset>(), none},
            {"secondary-s", make<SaveState>(), none},
            {"secondary-l", make<LoadState>(), none},
            {"secondary-shift-s", make<SaveScreenshot>(), none},
            {"secondary-j", make<ToggleGuide>(), none},
            {"secondary-alt-s", make<ScreenshotForGuide>(), none},
            {"secondary-shift-r", make<ToggleRecording>(), none},
            {"secondary-shift-l", make<RunScript>(), none},
            {"secondary-alt-l", make<StopScript>(), none},
            {"secondary-]", make<NextStateSlot>(), none},
            {"secondary-[", make<PreviousStateSlot>(), none},
            {"secondary-f", make<ToggleFastForward>(), none},
            {"secondary-shift-f", make<ToggleSlowMotion>(), none},
            {"secondary-alt-f", make<ToggleFps>(), none},
            {"secondary-1", make<Arrange>(Arrangement::Vertical), none},
            {"secondary-2", make<Arrange>(Arrangement::Horizontal), none},
            {"secondary-3", make<Arrange>(Arrangement::Single), none},
            {"secondary-4", make<Arrange>(Arrangement::Hybrid), none},
            {"secondary-e", make<SwapScreens>(), none},
            {"secondary-alt-right", make<RotateClockwise>(), none},
            {"secondary-alt-left", make<RotateAnticlockwise>(), none},
            {"secondary-g", make<NextScreenGap>(), none},
            {"secondary-shift-c", make<ToggleColorCorrection>(), none},
            {"secondary-shift-d", make<ShowDebugger>(), none},
            {"secondary-shift-i", make<DebugStep>(), none},
            {"secondary-shift-o", make<DebugStepOver>(), none},
            {"secondary-shift-n", make<DebugNextFrame>(), none},
            {"ctrl-cmd-f", make<ToggleFullScreen>(), none},
            {"secondary-q", make<Quit>(), none},
            {"cmd-h", make<HideApp>(), none},
            {"cmd-alt-h", make<HideOtherApps>(), none},
#ifndef __APPLE__
            // Desktops keep Super chords such as Ctrl+Super+F for themselves. Bound last, so menus show it.
            {"f11", make<ToggleFullScreen>(), none},
#endif
        };
    }();
    return table;
}

std::vector<uifw::KeyBinding> default_key_map() {
    std::vector<uifw::KeyBinding> out;
    for (const auto& b : default_bindings()) {
        // The action is dereferenced from its shared pointer and passed by reference; an empty
        // context is passed on as it is.
        auto built = uifw::KeyBinding::create(b.stroke, *b.action, b.context);
        if (!built) {
            // Names the failing stroke and the parser's message on stderr. abort then ends the
            // process without running exit handlers or static destructors.
            std::fprintf(stderr, "kivrel: default key %s: %s\n", b.stroke, built.error().message().c_str());
            std::abort();
        }
        // Appended in table order, which set-up relies on when it binds the Guide composer's keys
        // after these.
        out.push_back(std::move(*built));
    }
    return out;
}

}  // namespace kivrel::app
