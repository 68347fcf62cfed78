// SDL's own events, pushed into its queue, reach views as the layer's events (under a private Xvfb).

#include <gtest/gtest.h>

#include <SDL.h>

#include <functional>
#include <utility>


#include "uifw/app.hpp"
#include "uifw/xvfb.hpp"
#include "uifw/text_input.hpp"
#include "kivrel_test/tools.hpp"

using namespace uifw;

namespace {

// A root view that turns each key, modifier, click and file-drop event it receives into one line
// of text in its log. sink_log reads that log after the events are handled.
struct Sink {
    std::vector<std::string> log;
    AnyElement render(Window&, Context<Sink>& cx) {
        // The handlers keep only a weak handle to the Sink. They write into its log through
        // update, using the App each handler is given.
        auto weak = cx.weak_entity();
        auto rec = [weak](std::string s, App& app) {
            weak.update(app, [&](Sink& k, Context<Sink>&) { k.log.push_back(s); });
        };
        return div().size_full()
            .on_key_down([rec](const KeyDownEvent& e, Window&, App& app) {
                // For example, shift with 1 and key_char "!" gives "down shift-! '!'". A repeated
                // return with no key_char gives "down enter held".
                rec("down " + e.keystroke.unparse() + (e.keystroke.key_char ? " '" + *e.keystroke.key_char + "'" : "") +
                        (e.is_held ? " held" : ""),
                    app);
            })
            .on_modifiers_changed([rec](const ModifiersChangedEvent& e, Window&, App& app) {
                // A lone left-shift press logs just "mods". " ctrl" is appended only when control
                // is among the new modifiers.
                rec(std::string("mods") + (e.modifiers.control ? " ctrl" : ""), app);
            })
            .child(div().id("button").size(px(20)).on_click([rec](const ClickEvent& e, Window&, App& app) {
                rec("click " + std::to_string(e.click_count()), app);
            }))
            .on_drop_files([rec](const FileDropEvent& e, Window&, App& app) { rec("drop " + e.paths.at(0), app); });
    }
};

// Builds a key event addressed to the given window id. Its state follows the type: pressed for
// SDL_KEYDOWN, released otherwise. Every other field, scancode included, stays zeroed.
SDL_Event key(uint32_t window, uint32_t type, SDL_Keycode sym, uint16_t mod, bool repeat = false) {
    SDL_Event e{};
    e.type = type;
    e.key.windowID = window;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
}

// Opens a Sink window, has `push` put events into SDL's queue for it (with its window id), and
// gives what the Sink logged once they were handled: 400 ms later, or when `push`'s own timers
// call `finish`.
using Finish = std::function<void(App&)>;
std::vector<std::string> sink_log(const std::function<void(App&, uint32_t, const Finish&)>& push) {
    auto app = App::create(Backend::Sdl);
    std::optional<WindowHandle<Sink>> handle;
    std::vector<std::string> log;
    bool finished = false;
    // finish can be reached twice: from push's own timer and from the 600 ms one. std::exchange
    // lets only the first call copy the log and quit; later calls return at once.
    const Finish finish = [&](App& b) {
        if (std::exchange(finished, true)) return;
        log = handle->root().read(b).log;
        b.quit();
    };
    app->run([&](App& a) {
        WindowOptions o;
        o.bounds = WindowBounds::centered({100, 80});
        auto h = a.open_window<Sink>(o, [](Window&, App& b) { return b.new_entity<Sink>([](Context<Sink>&) { return Sink{}; }); });
        // If the window cannot open, the failure is recorded and the loop quits, so sink_log
        // returns an empty log.
        if (!h.ok()) {
            ADD_FAILURE() << h.error().message();
            a.quit();
            return;
        }
        handle = *h;
        a.spawn_after(std::chrono::milliseconds(200), [&](App& b) {
             uint32_t id = 0;
             // The loop body runs at most once. It takes the id of the window whose GL context is
             // current, and id stays 0 when there is none.
             for (SDL_Window* w = SDL_GL_GetCurrentWindow(); w; w = nullptr) id = SDL_GetWindowID(w);
             push(b, id, finish);
         }).detach();
        // Fallback end for pushes that never call finish themselves.
        a.spawn_after(std::chrono::milliseconds(600), finish).detach();
    });
    return log;
}

// In the expected log, the left-shift press alone yields only "mods". The shift-1 key and the "!"
// it typed merge into one entry, and ctrl-a carries no character. The repeated return reads
// "held", the double click counts 2, and the begin, file and complete sequence logs a single drop.
TEST(SdlEvents, KeysTextClicksAndDropsReachViews) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    auto log = sink_log([](App&, uint32_t id, const Finish&) {
        std::vector<SDL_Event> evs;
        SDL_Event text{};
        text.type = SDL_TEXTINPUT;
        text.text.windowID = id;
        // The text field is a fixed-size char array inside SDL_Event, so it is filled by copying.
        strcpy(text.text.text, "!");
        evs.push_back(key(id, SDL_KEYDOWN, SDLK_LSHIFT, KMOD_LSHIFT));
        evs.push_back(key(id, SDL_KEYDOWN, SDLK_1, KMOD_LSHIFT));
        evs.push_back(text);
        evs.push_back(key(id, SDL_KEYDOWN, SDLK_a, KMOD_LCTRL));
        evs.push_back(key(id, SDL_KEYDOWN, SDLK_RETURN, 0, true));
        SDL_Event motion{};
        motion.type = SDL_MOUSEMOTION;
        motion.motion.windowID = id;
        motion.motion.x = 5;
        motion.motion.y = 5;
        evs.push_back(motion);
        SDL_Event down{};
        down.type = SDL_MOUSEBUTTONDOWN;
        down.button.windowID = id;
        down.button.button = SDL_BUTTON_LEFT;
        down.button.clicks = 2;
        down.button.x = 5;
        down.button.y = 5;
        evs.push_back(down);
        SDL_Event up = down;
        up.type = SDL_MOUSEBUTTONUP;
        evs.push_back(up);
        SDL_Event db{};
        db.type = SDL_DROPBEGIN;
        db.drop.windowID = id;
        evs.push_back(db);
        SDL_Event df{};
        df.type = SDL_DROPFILE;
        df.drop.windowID = id;
        // A drop event carries a heap string that its receiver releases with SDL_free, hence
        // SDL_strdup rather than a literal.
        df.drop.file = SDL_strdup("/tmp/game.gba");
        evs.push_back(df);
        SDL_Event dc{};
        dc.type = SDL_DROPCOMPLETE;
        dc.drop.windowID = id;
        evs.push_back(dc);
        // SDL_PushEvent copies each event into SDL's queue, so the local vector may go away
        // afterwards.
        for (auto& e : evs) SDL_PushEvent(&e);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"mods", "down shift-! '!'", "down ctrl-a", "down enter held", "click 2",
                                              "drop /tmp/game.gba"}));
}

// A wake-up posted from another thread can fall between a key and the text it typed: the key
// still carries its text (here a layout's ñ on the N key), which is not typed a second time.
TEST(SdlEvents, AWakeUpBetweenAKeyAndItsTextTypesItOnce) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    auto log = sink_log([](App& b, uint32_t id, const Finish&) {
        SDL_Event text{};
        text.type = SDL_TEXTINPUT;
        text.text.windowID = id;
        strcpy(text.text.text, "\u00f1");
        SDL_Event down = key(id, SDL_KEYDOWN, SDLK_n, 0);
        SDL_PushEvent(&down);
        // Posts an empty task so that a wake-up enters the queue between the key event and its
        // SDL_TEXTINPUT.
        b.poster().post([](App&) {});
        SDL_PushEvent(&text);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"down n '\u00f1'"}));
}

// A timer that a timer sets for now runs at the loop's next turn, after the input that came
// meanwhile: a chain of such steps (a long answer committed a piece at a time) leaves the window
// answering keys between them.
TEST(SdlEvents, ATimerSetByATimerWaitsForTheInputThatCameMeanwhile) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    auto log = sink_log([](App& b, uint32_t id, const Finish& finish) {
        SDL_Event down = key(id, SDL_KEYDOWN, SDLK_x, 0);
        SDL_PushEvent(&down);
        // A zero-delay timer is set from inside a timer. The expected log holds the x key, so
        // finish reads the log only after the pushed key was handled.
        b.spawn_after(std::chrono::milliseconds(0), finish).detach();
    });
    EXPECT_EQ(log, (std::vector<std::string>{"down x 'x'"}));
}

// Records what the platform asks of a text field.
struct Recorder : InputHandler {
    // Points into the vector owned by the TextField's shared_ptr; Recorder does not own it.
    std::vector<std::string>* log;
    explicit Recorder(std::vector<std::string>* l) : log(l) {}
    // Answers any range with an empty string and that same range, so the platform sees no existing
    // text.
    std::optional<std::pair<std::string, Utf16Range>> text_for_range(Utf16Range r, Window&) override {
        return std::pair{std::string(), r};
    }
    std::optional<UTF16Selection> selected_text_range(Window&) override { return UTF16Selection{}; }
    std::optional<Utf16Range> marked_text_range(Window&) override { return std::nullopt; }
    void unmark_text(Window&) override { log->push_back("unmark"); }
    void replace_text_in_range(std::optional<Utf16Range>, const std::string& t, Window&) override {
        log->push_back("commit " + t);
    }
    void replace_and_mark_text_in_range(std::optional<Utf16Range>, const std::string& t, std::optional<Utf16Range> sel,
                                        Window&) override {
        // Logs the marked text and, when a selection is given, its UTF-16 range as "start..end".
        // An emptied composition with no selection logs just "mark ''".
        log->push_back("mark '" + t + "'" +
                       (sel ? " " + std::to_string(sel->start) + ".." + std::to_string(sel->end) : std::string()));
    }
    // Returns the same rectangle, at (10, 10) and 5 by 20, for every range.
    std::optional<Bounds> bounds_for_range(Utf16Range, Window&) override { return Bounds{{10, 10}, {5, 20}}; }
    std::optional<size_t> character_index_for_point(Point, Window&) override { return 0; }
};

struct TextField {
    FocusHandle focus;
    // Held through a shared_ptr so the copy captured by the paint closure and the one read at the
    // end refer to one vector.
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    AnyElement render(Window&, Context<TextField>&) {
        auto f = focus;
        auto l = log;
        // Every paint registers a new Recorder for the focus handle over the canvas bounds. The
        // prepaint step returns a dummy 0 that the paint step ignores.
        return div().size_full().track_focus(focus).child(
            canvas([](Bounds, Window&, App&) { return 0; },
                   [f, l](Bounds b, int&, Window& w, App&) { w.handle_input(f, b, std::make_shared<Recorder>(l.get())); })
                .size_full());
    }
};

TEST(SdlEvents, InputMethodEventsReachTheFocusedHandler) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    auto app = App::create(Backend::Sdl);
    std::vector<std::string> log;
    bool active = false;
    app->run([&](App& a) {
        WindowOptions o;
        o.bounds = WindowBounds::centered({100, 80});
        auto h = a.open_window<TextField>(
            o, [](Window&, App& b) { return b.new_entity<TextField>([](Context<TextField>&) { return TextField{}; }); });
        ASSERT_TRUE(h.ok());
        auto handle = *h;
        // Focus is set before any event arrives, because input-method events go to the focused
        // handler.
        ASSERT_TRUE(handle.update(a, [](TextField& t, Window& w, Context<TextField>&) { t.focus.focus(w); }).ok());
        a.spawn_after(std::chrono::milliseconds(200), [&](App&) {
             uint32_t id = 0;
             for (SDL_Window* w = SDL_GL_GetCurrentWindow(); w; w = nullptr) id = SDL_GetWindowID(w);
             // Recorded to check that focusing a field with an input handler turned SDL text input
             // on.
             active = SDL_IsTextInputActive();
             std::vector<SDL_Event> evs;
             SDL_Event edit{};
             edit.type = SDL_TEXTEDITING;
             edit.edit.windowID = id;
             strcpy(edit.edit.text, "😀に");
             // SDL gives start and length in code points, so start 1 and length 1 select the "に"
             // after the emoji.
             edit.edit.start = 1;
             edit.edit.length = 1;
             evs.push_back(edit);
             // An empty edit ends the composition. With length 0, no selection range is logged.
             SDL_Event end = edit;
             end.edit.text[0] = 0;
             end.edit.start = 0;
             end.edit.length = 0;
             evs.push_back(end);
             SDL_Event commit{};
             commit.type = SDL_TEXTINPUT;
             commit.text.windowID = id;
             strcpy(commit.text.text, "日本");
             evs.push_back(commit);
             // The key for a is followed by its own "a" text event, and the expected log holds a
             // single "commit a".
             evs.push_back(key(id, SDL_KEYDOWN, SDLK_a, 0));
             SDL_Event typed = commit;
             strcpy(typed.text.text, "a");
             evs.push_back(typed);
             for (auto& e : evs) SDL_PushEvent(&e);
         }).detach();
        // Captures handle by value, because the timer runs after this run callback and its locals
        // are gone.
        a.spawn_after(std::chrono::milliseconds(600), [&, handle](App& b) {
             log = *handle.root().read(b).log;
             b.quit();
         }).detach();
    });
    EXPECT_TRUE(active);
    // The emoji is two UTF-16 units: the selected "に" is 2..3. The key's text arrives once, paired with the key.
    EXPECT_EQ(log, (std::vector<std::string>{"mark '😀に' 2..3", "mark ''", "commit 日本", "commit a"}));
}

// Without a window manager the X server's focus may follow the pointer; SDL then reports keys
// for no window, and they belong to the window under the pointer.
TEST(SdlEvents, KeysForNoWindowGoToTheWindowUnderThePointer) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    auto app = App::create(Backend::Sdl);
    std::vector<std::string> first, second;
    app->run([&](App& a) {
        // Opens a 100 by 80 Sink window with the given title, at the given x along the top edge.
        auto open = [&](const char* title, float x) {
            WindowOptions o;
            o.title = title;
            o.bounds = WindowBounds::windowed({{x, 0}, {100, 80}});
            auto h = a.open_window<Sink>(o, [](Window&, App& b) { return b.new_entity<Sink>([](Context<Sink>&) { return Sink{}; }); });
            EXPECT_TRUE(h.ok());
            return *h;
        };
        // A sits at x 0 and B at x 300, so the two windows do not overlap.
        auto ha = open("A", 0), hb = open("B", 300);
        a.spawn_after(std::chrono::milliseconds(200), [&](App&) {
             // Scans window ids 1 to 999 to find the window titled B, then warps the pointer to
             // its middle (50, 40).
             for (uint32_t id = 1; id < 1000; ++id) {
                 SDL_Window* w = SDL_GetWindowFromID(id);
                 if (w && std::string(SDL_GetWindowTitle(w)) == "B") SDL_WarpMouseInWindow(w, 50, 40);
             }
         }).detach();
        a.spawn_after(std::chrono::milliseconds(500), [&](App&) {
             // Window id 0: the key event names no window.
             SDL_Event e = key(0, SDL_KEYDOWN, SDLK_x, 0);
             SDL_PushEvent(&e);
         }).detach();
        a.spawn_after(std::chrono::milliseconds(900), [&, ha, hb](App& b) {
             first = ha.root().read(b).log;
             second = hb.root().read(b).log;
             b.quit();
         }).detach();
    });
    EXPECT_TRUE(first.empty());
    ASSERT_EQ(second.size(), 1u);
    // rfind from position 0 checks only that the entry starts with "down x", whatever character
    // suffix follows.
    EXPECT_EQ(second[0].rfind("down x", 0), 0u) << second[0];
}

}  // namespace
