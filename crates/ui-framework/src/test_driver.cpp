/*
 * Drives an App created on the headless backend so tests can feed it input and inspect what it
 * drew. Each simulated event (keys, text, composition, mouse, scroll, file drops, actions) sits
 * between two draw() calls: pending work settles and dirty windows are drawn before the handler
 * runs, and again before the call returns. Keystroke strings go through keystroke_as_typed, which
 * aborts the process on a string that does not parse. Inspection helpers downcast the app and
 * window platforms to HeadlessPlatform and HeadlessWindow to read recorded calls, presented
 * frames, textures and uploads, and to queue prompt answers.
 */
#include "uifw/test.hpp"
#include "internal.hpp"

#include <cstdio>
#include <cstdlib>

#include "headless.hpp"
#include "keyboard.hpp"

namespace uifw::test {

using detail::HeadlessPlatform;

TestApp::TestApp() : app_(App::create(Backend::Headless)) {}
TestApp::~TestApp() = default;

// The static_cast relies on app_ having been built with Backend::Headless in the constructor, so
// the platform really is a HeadlessPlatform.
static HeadlessPlatform& platform(App& app) { return static_cast<HeadlessPlatform&>(*app.state().platform); }

// Parses the stroke and passes the result through detail::apply_shift_and_char before returning
// it. A parse failure prints the parser's message to stderr and aborts, so a malformed stroke
// stops the test run instead of returning an empty keystroke.
Keystroke keystroke_as_typed(const std::string& stroke) {
    auto k = Keystroke::parse(stroke);
    if (!k) {
        fprintf(stderr, "kivrel: %s\n", k.error().message().c_str());
        std::abort();
    }
    Keystroke out = *k;
    detail::apply_shift_and_char(out);
    return out;
}

void TestApp::draw() {
    // Settling first lets queued work update state before drawing. The second run handles any work
    // that the draw itself scheduled.
    app_->run_until_parked();
    app_->draw_dirty_windows();
    app_->run_until_parked();
}

// Runs one turn: posted tasks and due timers each run once, with effects flushed before and after,
// then dirty windows are drawn. Because |= does not short-circuit, timers run even when posted
// tasks did work. The result is true when either call reported work done.
bool TestApp::run_turn() {
    auto& st = app_->state();
    app_->flush_effects();
    bool did = st.run_posted();
    did |= st.run_due_timers();
    app_->flush_effects();
    app_->draw_dirty_windows();
    return did;
}

// Splits the sequence on single spaces and sends key_down then key_up for each piece. Empty pieces
// from doubled or trailing spaces are skipped, so "cmd-a  b" gives "cmd-a" then "b". When the last
// piece ends, i = size + 1 ends the loop.
void TestApp::simulate_keystrokes(Window& w, const std::string& sequence) {
    size_t i = 0;
    while (i < sequence.size()) {
        auto j = sequence.find(' ', i);
        if (j == std::string::npos) j = sequence.size();
        if (j > i) {
            std::string s = sequence.substr(i, j - i);
            key_down(w, s);
            key_up(w, s);
        }
        i = j + 1;
    }
}

void TestApp::key_down(Window& w, const std::string& stroke, bool held) {
    draw();
    w.handle_key_down(KeyDownEvent{keystroke_as_typed(stroke), held});
    draw();
}
void TestApp::type_text(Window& w, const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        // The byte length of the UTF-8 character comes from its lead byte: 0xxxxxxx is 1, 110xxxxx
        // is 2, 1110xxxx is 3, 11110xxx is 4. Any other byte counts as a single character, and
        // substr clamps a sequence cut short at the end of the text.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        std::string ch = text.substr(i, n);
        i += n;
        Keystroke k;
        // A space is sent as the parsed "space" keystroke. Every other character becomes a
        // keystroke whose key and key_char are that character, with no modifiers. Only key-down
        // events are sent.
        if (ch == " ") {
            k = keystroke_as_typed("space");
        } else {
            k.key = ch;
            k.key_char = ch;
        }
        draw();
        w.handle_key_down(KeyDownEvent{k, false});
    }
    draw();
}
void TestApp::commit_text(Window& w, const std::string& text) {
    draw();
    w.handle_text_input(text);
    draw();
}
void TestApp::compose(Window& w, const std::string& text, std::optional<Utf16Range> selected) {
    draw();
    w.handle_composition(text, selected);
    draw();
}
std::optional<Bounds> TestApp::text_input_rect(Window& w) const {
    if (!w.state().text_input_on) return std::nullopt;
    return w.state().text_input_rect;
}
void TestApp::key_up(Window& w, const std::string& stroke) {
    draw();
    w.handle_key_up(KeyUpEvent{keystroke_as_typed(stroke)});
    draw();
}
void TestApp::mouse_move(Window& w, Point p) {
    draw();
    // Carries the button the window currently records as pressed, so a move made between
    // mouse_down and mouse_up reports that button.
    w.handle_mouse_move(MouseMoveEvent{p, w.state().pressed_button, {}});
    draw();
}
void TestApp::mouse_down(Window& w, Point p, MouseButton b, int count) {
    draw();
    // A move with no button comes first, so the window's pointer position is at p before the press
    // arrives.
    w.handle_mouse_move(MouseMoveEvent{p, std::nullopt, {}});
    w.handle_mouse_down(MouseDownEvent{b, p, {}, count, false});
    draw();
}
void TestApp::mouse_up(Window& w, Point p, MouseButton b, int count) {
    draw();
    w.handle_mouse_up(MouseUpEvent{b, p, {}, count});
    draw();
}
void TestApp::click(Window& w, Point p, MouseButton b, int count) {
    mouse_down(w, p, b, count);
    mouse_up(w, p, b, count);
}
void TestApp::scroll(Window& w, Point p, ScrollDelta d) {
    draw();
    w.handle_scroll(ScrollWheelEvent{p, d, {}});
    draw();
}
void TestApp::drop_files(Window& w, std::vector<std::string> paths, Point p) {
    draw();
    w.handle_file_drop(FileDropEvent{std::move(paths), p});
    draw();
}
void TestApp::dispatch_action(Window& w, const Action& a) {
    draw();
    w.dispatch_action(a);
    draw();
}
void TestApp::advance_clock(Duration d) {
    // Advances the app clock, then draws so work that became due by the new time is settled before
    // returning.
    app_->advance_clock(d);
    draw();
}
void TestApp::run_until_parked() { app_->run_until_parked(); }
std::string TestApp::dump_tree(Window& w) {
    // Draws first so the dump reflects pending updates and current layout.
    draw();
    return w.dump_tree();
}
std::optional<Bounds> TestApp::bounds_of(Window& w, const std::string& id) {
    draw();
    return w.bounds_of(id);
}
// Appends to the headless platform's answer queue.
void TestApp::queue_prompt_answer(PromptAnswer a) { platform(*app_).answers_.push_back(std::move(a)); }
const std::vector<std::string>& TestApp::recorded_calls() const { return platform(*app_).calls; }
int TestApp::frames_presented(Window& w) const {
    // The count of presented frames is kept by the window's HeadlessWindow.
    return static_cast<detail::HeadlessWindow&>(*w.state().platform).frames;
}

// Collects each image primitive in the window's current scene, with its bounds and the RGBA of the
// image's first pixel. This does not draw first, so it reads whatever scene the last draw left.
std::vector<DrawnPicture> drawn_pictures(Window& w) {
    std::vector<DrawnPicture> out;
    for (const auto& p : w.scene().primitives)
        if (const auto* im = std::get_if<ImagePrim>(&p.kind)) {
            const uint8_t* px = im->image.rgba();
            out.push_back({{im->bounds.origin.x, im->bounds.origin.y, im->bounds.size.width, im->bounds.size.height},
                           {px[0], px[1], px[2], px[3]}});
        }
    return out;
}

// Allows at most 20 rounds. Each round waits through settle_until until no image is loading and
// returns false if that times out. From the second round on it returns true once the window is no
// longer dirty; otherwise it draws and loops. The first round always draws, and running out of
// rounds also returns true.
bool TestApp::draw_until_pictures_shown(Window& w, std::chrono::milliseconds limit) {
    for (int frames = 0; frames < 20; ++frames) {
        if (!settle_until([&] { return images(w).loading == 0; }, limit)) return false;
        if (frames > 0 && !w.is_dirty()) return true;
        draw();
    }
    return true;
}

TestApp::Images TestApp::images(Window& w) const {
    // Copies the image cache's statistics and adds the headless window's texture view. textures is
    // the number of entries, texture_bytes their summed sizes, and texture_ids the ids in map
    // iteration order.
    const auto s = w.state().images.stats();
    const auto& hw = static_cast<detail::HeadlessWindow&>(*w.state().platform);
    Images out;
    out.bytes = s.bytes;
    out.budget = s.budget;
    out.pictures = s.pictures;
    out.loading = s.loading;
    out.failed = s.failed;
    out.textures = hw.textures.size();
    for (const auto& [id, bytes] : hw.textures) {
        out.texture_bytes += bytes;
        out.texture_ids.push_back(id);
    }
    out.uploads = hw.uploads;
    return out;
}

void TestApp::set_image_budget(Window& w, size_t bytes, size_t max_entries) {
    w.state().images.set_budget(bytes, max_entries);
}

}  // namespace uifw::test
