// The key names the window reports, made by the framework's SDL backend from SDL's own key events
// (under a private Xvfb), are the names a bindings file takes.

#include <gtest/gtest.h>

#include <SDL.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"
#include "keys/keys.hpp"
#include "uifw/app.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/tools.hpp"

namespace {

using namespace std::chrono_literals;

// Logs the key name of every key down; a Ctrl+Alt key ends the log.
struct KeyLog {
    std::vector<std::string> names;
    bool ended = false;
    uifw::AnyElement render(uifw::Window&, uifw::Context<KeyLog>& cx) {
        auto weak = cx.weak_entity();
        return uifw::div().size_full().on_key_down([weak](const uifw::KeyDownEvent& e, uifw::Window&, uifw::App& app) {
            weak.update(app, [&](KeyLog& log, uifw::Context<KeyLog>&) {
                const auto& m = e.keystroke.modifiers;
                if (m.control && m.alt) log.ended = true;
                else log.names.push_back(e.keystroke.key);
            });
        });
    }
};

SDL_Event key_down(uint32_t window, SDL_Keycode sym, uint16_t mod) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = window;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
}

// Every keycode SDL gives a key, alone and with Shift, through the SDL backend into a window.
std::set<std::string> reported_names() {
    std::vector<SDL_Keycode> codes;
    for (SDL_Keycode c = 0x01; c <= 0x7f; ++c)
        if (c < 'A' || c > 'Z') codes.push_back(c);  // SDL names letter keys by their small letter
    for (SDL_Keycode c = 0x80; c < 0x250; ++c) codes.push_back(c);    // Latin
    for (SDL_Keycode c = 0x370; c < 0x530; ++c) codes.push_back(c);   // Greek, Cyrillic, Armenian
    for (SDL_Keycode c = 0x3040; c < 0x3100; ++c) codes.push_back(c); // kana
    for (int s = 0; s < SDL_NUM_SCANCODES; ++s) codes.push_back(SDL_SCANCODE_TO_KEYCODE(s));

    auto app = uifw::App::create(uifw::Backend::Sdl);
    KeyLog seen;
    std::function<void(uifw::App&)> poll;
    app->run([&](uifw::App& a) {
        uifw::WindowOptions o;
        o.bounds = uifw::WindowBounds::centered({100, 80});
        auto h = a.open_window<KeyLog>(o, [](uifw::Window&, uifw::App& b) {
            return b.new_entity<KeyLog>([](uifw::Context<KeyLog>&) { return KeyLog{}; });
        });
        if (!h.ok()) {
            ADD_FAILURE() << h.error().message();
            a.quit();
            return;
        }
        auto handle = *h;
        a.spawn_after(200ms, [codes](uifw::App&) {
             uint32_t id = 0;
             if (SDL_Window* w = SDL_GL_GetCurrentWindow()) id = SDL_GetWindowID(w);
             for (uint16_t mod : {uint16_t(0), uint16_t(KMOD_LSHIFT)})
                 for (SDL_Keycode c : codes) {
                     SDL_Event e = key_down(id, c, mod);
                     SDL_PushEvent(&e);
                 }
             SDL_Event end = key_down(id, SDLK_F24, KMOD_LCTRL | KMOD_LALT);
             SDL_PushEvent(&end);
         }).detach();
        auto started = std::chrono::steady_clock::now();
        poll = [&, handle, started](uifw::App& b) {
            const KeyLog& log = handle.root().read(b);
            if (log.ended || std::chrono::steady_clock::now() - started > 20s) {
                seen = log;
                b.quit();
                return;
            }
            b.spawn_after(50ms, [&](uifw::App& c) { poll(c); }).detach();
        };
        a.spawn_after(250ms, [&](uifw::App& b) { poll(b); }).detach();
    });
    EXPECT_TRUE(seen.ended) << "the keys did not all arrive";
    return {seen.names.begin(), seen.names.end()};
}

}  // namespace

TEST(SdlKeyNames, EveryNameTheWindowReportsIsABindingsKeyName) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    std::set<std::string> names = reported_names();
    for (auto name : {"a", "z", "0", "!", "~", "enter", "space", "escape", "pageup", "f1", "f24", "\xc3\xa9"})
        EXPECT_TRUE(names.count(name)) << name << " was never reported";

    // Each one is a key name, the one it is; those of ASCII and the named keys exactly as reported.
    for (const auto& name : names) {
        auto taken = kivrel::keys::key_name(name);
        ASSERT_TRUE(taken) << name;
        if (static_cast<unsigned char>(name[0]) < 0x80) EXPECT_EQ(*taken, name);
        else EXPECT_EQ(kivrel::keys::key_name(*taken), taken) << name;
    }
    // And the reader takes them all for one control.
    std::string file = "[keys]\nturbo_y = [";
    for (const auto& name : names) {
        file += '"';
        for (char c : name) file += c == '"' || c == '\\' ? std::string{'\\', c} : std::string{c};
        file += "\", ";
    }
    file += "]\n";
    auto read = kivrel::bindings::Bindings::overlay({}, file);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->key_action("f13"), kivrel::bindings::Held::turbo(emu_core::input::Button::Y));

    // Names the reader takes beyond what SDL reports: only "shift", which the window makes from the
    // modifier state.
    for (SDL_Keycode c = 0x21; c < 0x7f; ++c) {
        std::string name(1, static_cast<char>(c));
        if (auto taken = kivrel::keys::key_name(name); taken && *taken == name) {
            EXPECT_TRUE(names.count(name)) << name;
        }
    }
    for (auto name : {"space", "enter", "escape", "tab", "backspace", "delete", "insert", "home", "end", "pageup",
                      "pagedown", "up", "down", "left", "right", "f1", "f12", "f13", "f24"})
        EXPECT_TRUE(names.count(name)) << name;
    EXPECT_FALSE(names.count("shift"));
}
