/*
 * Builds the whole menu bar as plain data from a MenuState. Each entry pairs a label with an
 * action value, and submenus are built first and moved into their parent. The application menu
 * differs by platform. Emulation holds a Fast-Forward Speed submenu whose tick follows
 * state.fast_forward. View nests the 3D resolution, picture style and DMG colour submenus, and its
 * FPS label follows state.show_fps. Nothing is cached, so each call rebuilds every menu from
 * scratch.
 */
#include "actions/menus.hpp"

#include <fmt/format.h>

#include "actions/actions.hpp"

namespace kivrel::actions {
namespace {

using uifw::Menu;
using uifw::MenuItem;

MenuItem item(std::string label, const uifw::Action& a) { return MenuItem::action_item(std::move(label), a); }
MenuItem sep() { return MenuItem::separator(); }

}  // namespace

// fmt's default double format is the shortest text that reads back exactly, so 1.5 gives "1.5×"
// rather than a padded decimal.
std::string speed_label(std::optional<double> speed) {
    if (!speed) return "Unlimited";
    return fmt::format("{}×", *speed);
}

std::vector<uifw::Menu> menus(const MenuState& state) {
    std::vector<Menu> bar;
#ifdef __APPLE__
    bar.push_back(Menu{"Corvane Emulator",
                       {item("About Corvane Emulator", About()), sep(), item("Settings…", OpenSettings()), sep(),
                        MenuItem::os_submenu("Services"), sep(), item("Hide Corvane Emulator", HideApp()),
                        item("Hide Others", HideOtherApps()), item("Show All", ShowAllApps()), sep(),
                        item("Quit Corvane Emulator", Quit())}});
#else
    // Services and hiding applications are macOS's own.
    bar.push_back(Menu{"Corvane Emulator",
                       {item("About Corvane Emulator", About()), sep(), item("Settings…", OpenSettings()), sep(),
                        item("Quit Corvane Emulator", Quit())}});
#endif
    // The File menu is the same on every platform and lists every game, capture, cheat and script
    // command in one flat run split by separators.
    bar.push_back(Menu{"File",
                       {item("Open ROM…", OpenRom()), item("Add Games to Library…", AddToLibrary()),
                        item("Game Store", OpenStore()), item("Game Info", GameInfo()),
                        item("Remove from Library", RemoveFromLibrary()), item("Close Game", CloseGame()),
                        item("Connect Second Console…", ConnectLinkCable()),
                        item("Insert GBA Cartridge…", InsertGbaCartridge()), sep(),
                        item("Randomize Game…", Randomize()), sep(), item("Save Screenshot", SaveScreenshot()),
                        item("Screenshot for Guide", ScreenshotForGuide()),
                        item("Start / Stop Recording", ToggleRecording()), sep(), item("Edit Cheats…", EditCheats()),
                        sep(), item("Run Script…", RunScript()), item("Stop Script", StopScript())}});

    // Starts empty; the loop below adds one entry per offered speed.
    Menu speeds{"Fast-Forward Speed", {}};
    // The fixed speeds 2, 3 and 4, then an empty optional that stands for Unlimited and becomes
    // SetFastForward's empty speed.
    for (std::optional<double> s : {std::optional<double>(2.0), std::optional<double>(3.0),
                                    std::optional<double>(4.0), std::optional<double>()}) {
        // Ticked when both speeds are set and equal, or both are empty. With fast_forward 3.0 only
        // the 3× row is ticked. A speed not in the list, such as 2.5, ticks no row at all.
        bool current = (s && state.fast_forward && *s == *state.fast_forward) || (!s && !state.fast_forward);
        // Unticked rows begin with an em space (U+2003) instead of "✓ ", padding their labels at
        // the start.
        std::string label = (current ? "✓ " : "\u2003") + speed_label(s);
        speeds.items.push_back(item(std::move(label), SetFastForward(s)));
    }
    bar.push_back(Menu{"Emulation",
                       {item("Pause / Resume", TogglePause()), item("Reset", Reset()),
                        item("Fast-Forward", ToggleFastForward()), item("Slow Motion", ToggleSlowMotion()),
                        MenuItem::sub(std::move(speeds)), item("Switch Player", SwitchPlayer()),
                        item("Use Microphone", ToggleMicrophone()), sep(), item("Step Instruction", DebugStep()),
                        item("Step Over", DebugStepOver()), item("Next Frame", DebugNextFrame()), sep(),
                        item("Save State", SaveState()), item("Load State", LoadState()),
                        item("Next State Slot", NextStateSlot()), item("Previous State Slot", PreviousStateSlot())}});

    using kivrel::picture::Resolution3d;
    // Match Display and 1× come first. The loop then appends the fixed factors 2, 3, 4, 6 and 8,
    // labelled "2×" and so on.
    Menu res{"3D Resolution",
             {item("Match Display", SetResolution3d(Resolution3d::match_display())),
              item("Native (1×)", SetResolution3d(Resolution3d::fixed(1)))}};
    for (uint32_t f : {2u, 3u, 4u, 6u, 8u})
        res.items.push_back(item(fmt::format("{}×", f), SetResolution3d(Resolution3d::fixed(f))));
    Menu picture{"Picture",
                 {item("Auto", SetPicture(PictureStyle::Auto)), item("Sharp Pixels", SetPicture(PictureStyle::SharpPixels)),
                  item("Smooth", SetPicture(PictureStyle::Smooth)),
                  item("Rounded Pixels", SetPicture(PictureStyle::RoundedPixels)),
                  item("LCD Grid", SetPicture(PictureStyle::LcdGrid)), item("Scanlines", SetPicture(PictureStyle::Scanlines))}};
    Menu dmg{"Original Game Boy Games",
             {item("In Grey, as on a Game Boy", SetDmgColors(DmgColors::grey())),
              item("In Colour, as on a Game Boy Color", SetDmgColors(DmgColors::game_boy_color()))}};
    // Each arrangement entry carries its own Arrangement, so the four screen layouts are four
    // values of one action type.
    bar.push_back(Menu{"View",
                       {item("Screens Stacked", Arrange(Arrangement::Vertical)),
                        item("Screens Side by Side", Arrange(Arrangement::Horizontal)),
                        item("One Screen", Arrange(Arrangement::Single)),
                        item("One Large, Both Small", Arrange(Arrangement::Hybrid)), sep(),
                        item("Swap Screens", SwapScreens()), item("Rotate Clockwise", RotateClockwise()),
                        item("Rotate Anticlockwise", RotateAnticlockwise()), item("Change Screen Gap", NextScreenGap()),
                        sep(), MenuItem::sub(std::move(res)), MenuItem::sub(std::move(picture)),
                        item("Colour Correction", ToggleColorCorrection()),
                        item(state.show_fps ? "Hide FPS" : "Show FPS", ToggleFps()), MenuItem::sub(std::move(dmg)),
                        sep(), item("Guide", ToggleGuide()),
                        item("Show / Hide Window Controls", ToggleWindowControls()),
                        item("Debugger", ShowDebugger()), sep(), item("Full Screen", ToggleFullScreen())}});
    // Window is the last menu, so the bar always holds five menus on either platform.
    bar.push_back(Menu{"Window", {item("Minimize", Minimize()), item("Zoom", Zoom())}});
    return bar;
}

}  // namespace kivrel::actions
