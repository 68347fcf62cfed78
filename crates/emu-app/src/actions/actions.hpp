/*
 * Declares one action type per command. The list macro below names fifty commands that carry no
 * data. Each becomes an empty struct whose instances all compare equal. Five hand-written structs
 * each carry one value (arrangement, picture style, fast-forward speed, 3D resolution or DMG
 * colours) and compare by that value. The menu builder creates these values, so an item's action
 * is identified by its type together with that value.
 */
#pragma once
// The application's actions: one type per command, registered with the UI framework's
// action registry under "kivrel::" and the type's name when the program loads.

#include <optional>
#include <string>
#include <vector>

#include "settings/vocab.hpp"
#include "uifw/action.hpp"

namespace kivrel::actions {

using Arrangement = kivrel::layout::Arrangement;
using PictureStyle = kivrel::settings::PictureStyle;
using DmgColors = kivrel::settings::DmgColors;

// Each X(Name) entry becomes one struct through KIVREL_DECLARE_UNIT_ACTION below. The 55 names
// counted at action_names are these fifty plus the five value-carrying structs.
#define KIVREL_UNIT_ACTIONS(X)                                                                          \
    X(About) X(AddGameFolders) X(AddToLibrary) X(CloseGame) X(CloseWindow) X(ConnectLinkCable)          \
    X(DebugNextFrame) X(DebugStep) X(DebugStepOver) X(EditCheats) X(GameInfo) X(HideApp)                \
    X(HideOtherApps) X(InsertGbaCartridge) X(LoadState) X(Minimize) X(NextScreenGap) X(NextStateSlot)   \
    X(OpenGameFolder) X(OpenRom) X(OpenSettings) X(OpenStore) X(PreviousStateSlot) X(Quit)             \
    X(Randomize) X(RemoveFromLibrary) X(Reset) X(RotateAnticlockwise) X(RotateClockwise) X(RunScript)   \
    X(SaveScreenshot) X(SaveState) X(ScreenshotForGuide) X(ShowAllApps) X(ShowAppMenu)                  \
    X(ShowDebugger) X(StopScript) X(SwapScreens) X(SwitchPlayer) X(ToggleColorCorrection)               \
    X(ToggleFastForward) X(ToggleFps) X(ToggleFullScreen) X(ToggleGuide) X(ToggleMicrophone)            \
    X(TogglePause) X(ToggleRecording) X(ToggleSlowMotion) X(ToggleWindowControls) X(Zoom)

// #Name stringises the argument, so X(Quit) gives action_name "kivrel::Quit". The struct holds no
// data, so operator== is true for any two values of the same type.
#define KIVREL_DECLARE_UNIT_ACTION(Name)                                       \
    struct Name : uifw::ActionBase<Name> {                                    \
        static constexpr const char* action_name = "kivrel::" #Name;          \
        bool operator==(const Name&) const { return true; }                   \
    };
// #undef keeps the helper macro out of every file that includes this header, while
// KIVREL_UNIT_ACTIONS itself stays defined.
KIVREL_UNIT_ACTIONS(KIVREL_DECLARE_UNIT_ACTION)
#undef KIVREL_DECLARE_UNIT_ACTION

struct Arrange : uifw::ActionBase<Arrange> {
    static constexpr const char* action_name = "kivrel::Arrange";
    // Defaults to Vertical, so a default-constructed Arrange equals
    // Arrange(Arrangement::Vertical).
    Arrangement arrangement = Arrangement::Vertical;
    Arrange() = default;
    // Explicit, so a bare Arrangement never converts into an action by accident; the same holds
    // for the other single-value constructors below.
    explicit Arrange(Arrangement a) : arrangement(a) {}
    bool operator==(const Arrange& o) const { return arrangement == o.arrangement; }
};

struct SetPicture : uifw::ActionBase<SetPicture> {
    static constexpr const char* action_name = "kivrel::SetPicture";
    PictureStyle picture = PictureStyle::Auto;
    SetPicture() = default;
    explicit SetPicture(PictureStyle p) : picture(p) {}
    bool operator==(const SetPicture& o) const { return picture == o.picture; }
};

// None: as fast as the machine allows.
struct SetFastForward : uifw::ActionBase<SetFastForward> {
    static constexpr const char* action_name = "kivrel::SetFastForward";
    // An empty optional means unlimited. std::optional's == treats two empties as equal and an
    // empty as unequal to any number, so SetFastForward() matches only the Unlimited menu entry.
    std::optional<double> speed;
    SetFastForward() = default;
    explicit SetFastForward(std::optional<double> s) : speed(s) {}
    // Floating-point comparison: NaN equals nothing, 0.0 equals -0.0.
    bool operator==(const SetFastForward& o) const { return speed == o.speed; }
};

struct SetResolution3d : uifw::ActionBase<SetResolution3d> {
    static constexpr const char* action_name = "kivrel::SetResolution3d";
    kivrel::picture::Resolution3d resolution;
    SetResolution3d() = default;
    explicit SetResolution3d(kivrel::picture::Resolution3d r) : resolution(r) {}
    bool operator==(const SetResolution3d& o) const { return resolution == o.resolution; }
};

struct SetDmgColors : uifw::ActionBase<SetDmgColors> {
    static constexpr const char* action_name = "kivrel::SetDmgColors";
    DmgColors colors;
    SetDmgColors() = default;
    explicit SetDmgColors(DmgColors c) : colors(c) {}
    bool operator==(const SetDmgColors& o) const { return colors == o.colors; }
};

// Every registered action name, in alphabetical order (55 names).
const std::vector<std::string>& action_names();
// Forces the registrations in; the registry is filled by this module's initialisers.
bool actions_registered();

}  // namespace kivrel::actions
