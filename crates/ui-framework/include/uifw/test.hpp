#pragma once
// Headless test driver: windows without a display, a fake clock and scripted platform answers.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "uifw/app.hpp"

namespace uifw::test {

class TestApp {
public:
    TestApp();
    ~TestApp();
    App& app() { return *app_; }
    operator App&() { return *app_; }

    template <class V>
    WindowHandle<V> open_window(Size size, float scale, std::function<Entity<V>(Window&, App&)> build) {
        WindowOptions o;
        o.bounds = WindowBounds::centered(size);
        o.scale = scale;
        auto h = app_->open_window<V>(o, std::move(build));
        app_->run_until_parked();
        app_->draw_dirty_windows();
        return std::move(*h);
    }
    Window& window(uint64_t id) { return *app_->window(id); }

    void simulate_keystrokes(Window& w, const std::string& sequence);
    void key_down(Window& w, const std::string& stroke, bool held = false);
    void key_up(Window& w, const std::string& stroke);
    // Each character as a key press carrying its text (bindings first, then the focused input handler).
    void type_text(Window& w, const std::string& text);
    // An input method's commit, and its provisional text with a selection inside it (UTF-16 units).
    void commit_text(Window& w, const std::string& text);
    void compose(Window& w, const std::string& text, std::optional<Utf16Range> selected = std::nullopt);
    // Where the platform's candidate window would go; nullopt while no focused element takes text input.
    std::optional<Bounds> text_input_rect(Window& w) const;
    void mouse_move(Window& w, Point p);
    void mouse_down(Window& w, Point p, MouseButton b = MouseButton::Left, int count = 1);
    void mouse_up(Window& w, Point p, MouseButton b = MouseButton::Left, int count = 1);
    void click(Window& w, Point p, MouseButton b = MouseButton::Left, int count = 1);
    void scroll(Window& w, Point p, ScrollDelta d);
    void drop_files(Window& w, std::vector<std::string> paths, Point p);
    void dispatch_action(Window& w, const Action& a);
    void advance_clock(Duration d);
    void run_until_parked();
    // Settles until `done` holds (work of other threads reports through the loop), checking every
    // 10 ms of real time; false when `limit` passes first.
    template <class F>
    bool settle_until(F done, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            run_until_parked();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Settles and draws every dirty window.
    void draw();
    // Draws until the pictures a frame asked for of `w` have come and been drawn (a picture that comes asks
    // for a frame), waiting up to `limit` for each frame's loads; false when a frame's loads did not end.
    bool draw_until_pictures_shown(Window& w, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // One turn of the loop as a platform runs it, without waiting for other threads: what was
    // posted so far, the timers due, then every dirty window drawn. Whether anything ran.
    bool run_turn();
    std::string dump_tree(Window& w);
    std::optional<Bounds> bounds_of(Window& w, const std::string& id);
    void queue_prompt_answer(PromptAnswer a);
    const std::vector<std::string>& recorded_calls() const;
    int frames_presented(Window& w) const;
    // The window's pictures and images with the textures its platform keeps for them.
    struct Images {
        size_t bytes = 0, budget = 0;  // what the window's cache holds, and its bound
        size_t pictures = 0;           // decoded pictures of paths
        size_t loading = 0, failed = 0;
        size_t textures = 0, texture_bytes = 0;
        uint64_t uploads = 0;          // textures made so far
        std::vector<uint64_t> texture_ids;
    };
    Images images(Window& w) const;
    void set_image_budget(Window& w, size_t bytes, size_t max_entries = 4096);

private:
    std::unique_ptr<App> app_;
};

// The pictures of a window's last frame, in drawing order: where each was drawn (x, y, width, height) and the
// colour of its first pixel.
using DrawnPicture = std::pair<std::array<float, 4>, std::array<uint8_t, 4>>;
std::vector<DrawnPicture> drawn_pictures(Window& w);

// A keystroke as the keyboard reports it: the US shifted character for non-letters, key_char derived.
Keystroke keystroke_as_typed(const std::string& stroke);

}  // namespace uifw::test
