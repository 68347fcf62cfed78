// `guide compose`: the Guide's question field on its own, for trying it by hand and driving it from scripts.

#include "commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "guide/composer/actions.hpp"
#include "guide/composer/composer.hpp"
#include "uifw/app.hpp"
#include "uifw/window.hpp"

namespace {

using kivrel::guide::composer::Composer;
using kivrel::guide::composer::ComposerEvent;

// The margin on every side of the field. The window is the field's width plus twice this, for
// example 360 + 32 = 392 pixels.
constexpr float kPadding = 16;

// Without options, the field is 360 pixels wide with an empty placeholder.
struct Options {
    float width = 360;
    std::string placeholder;
};

// The window's root: the field on the panel's dark ground.
struct ComposeWindow {
    uifw::Entity<Composer> composer;
    // Fixed when the window is made, from `--width`.
    float width = 0;
    // The root holds the subscription to the composer's events, so it stays with the window's
    // root.
    std::vector<uifw::Subscription> subscriptions;

    uifw::AnyElement render(uifw::Window&, uifw::Context<ComposeWindow>&) {
        // The outer div fills the window and pads it. The inner div fixes the field to `width`, so
        // the field doesn't stretch with the window.
        return uifw::div().size_full().bg(uifw::rgb(0x17171c)).p(uifw::px(kPadding)).child(
            uifw::div().w(uifw::px(width)).child(uifw::view(composer)));
    }
};

int usage(const char* problem) {
    std::fprintf(stderr, "guide compose: %s\nusage: guide compose [--width PX] [--placeholder TEXT]\n", problem);
    return 1;
}

}  // namespace

// Only `--width` and `--placeholder` are accepted, and each needs a value. Any other argument,
// including a bare word, is a usage error with exit code 1.
int guide_compose(int argc, char** argv) {
    Options opt;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--width" || a == "--placeholder") && i + 1 >= argc) return usage((a + " needs a value").c_str());
        if (a == "--width") {
            char* end = nullptr;
            double w = std::strtod(argv[++i], &end);
            // `*end` must be the terminator, so "300" passes but "300px" fails. The negated range
            // test also rejects NaN, because every comparison with NaN is false.
            if (!end || *end || !(w >= 40 && w <= 4000)) return usage("--width takes a number of pixels from 40 to 4000");
            opt.width = static_cast<float>(w);
        } else if (a == "--placeholder") {
            opt.placeholder = argv[++i];
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }

    auto app = uifw::App::create(uifw::Backend::Sdl);
    int status = 0;
    app->run([&](uifw::App& app) {
        app.bind_keys(kivrel::guide::composer::bindings());
        uifw::WindowOptions o;
        o.title = "Guide composer";
        o.app_id = "kivrel-guide";
        // Both the opening size and the minimum size are the field plus padding, with a height of
        // 160 + 32 = 192.
        float w = opt.width + 2 * kPadding;
        // The window is centred on the primary display. With no display reported, it is centred in
        // a 1024 by 768 area.
        o.bounds = uifw::WindowBounds::windowed(uifw::Bounds::centered(
            app.primary_display() ? app.primary_display()->bounds : uifw::Bounds{{0, 0}, {1024, 768}},
            {w, 160 + 2 * kPadding}));
        o.min_size = uifw::Size{w, 160 + 2 * kPadding};
        auto handle = app.open_window<ComposeWindow>(o, [&](uifw::Window& window, uifw::App& app) {
            return app.new_entity<ComposeWindow>([&](uifw::Context<ComposeWindow>& cx) {
                auto composer = app.new_entity<Composer>([](uifw::Context<Composer>& c) { return Composer(c); });
                composer.update(app, [&](Composer& c, uifw::Context<Composer>&) {
                    // The placeholder and focus are set before the first render, so typing goes
                    // straight into the field.
                    c.placeholder = std::make_shared<const std::string>(opt.placeholder);
                    c.focus_handle.focus(window);
                });
                ComposeWindow root{composer, opt.width, {}};
                root.subscriptions.push_back(cx.subscribe(
                    composer, [](ComposeWindow&, uifw::Entity<Composer> c, const ComposerEvent& e,
                                 uifw::Context<ComposeWindow>& cx) {
                        if (e == ComposerEvent::Submit) {
                            // The text is read from the composer's buffer at the moment of Submit.
                            const std::string& text = c.read(cx.app()).buffer.text;
                            std::string line =
                                nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                            std::printf("%s\n", line.c_str());
                            std::fflush(stdout);
                        } else if (e == ComposerEvent::Cancel) {
                            // Cancel ends the whole app, and `status` stays 0.
                            cx.app().quit();
                        }
                    }));
                return root;
            });
        });
        // If the window can't be opened, the error is printed, the app is stopped and the exit
        // code is 1.
        if (!handle) {
            std::fprintf(stderr, "guide compose: %s\n", handle.error().message().c_str());
            status = 1;
            app.quit();
            return;
        }
        // The app ends once its last window closes. Detaching keeps the handler registered after
        // this scope.
        app.on_window_closed([](uifw::App& app, uint64_t) {
               if (app.windows().empty()) app.quit();
           }).detach();
    });
    return status;
}
