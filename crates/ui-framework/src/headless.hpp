/*
 * Provides a platform with no display that tests can script and inspect. `HeadlessPlatform` opens
 * `HeadlessWindow` objects of fixed size and scale. It logs URL, reveal, window and prompt
 * requests as strings in `calls`. Prompt answers, clipboard text and displays are read from public
 * fields a test fills beforehand. Each window counts frames and texture uploads and keeps a map of
 * the textures it holds, so tests can check what drawing would cost.
 */
#pragma once
#include <deque>
#include <utility>

#include "internal.hpp"

namespace uifw::detail {

class HeadlessPlatform;

class HeadlessWindow final : public PlatformWindow {
public:
    HeadlessWindow(Size size, float scale, Window& owner) : size_(size), scale_(scale), owner_(owner) {}
    Size logical_size() const override { return size_; }
    float scale() const override { return scale_; }
    Bounds bounds() const override { return {{0, 0}, size_}; }
    bool is_fullscreen() const override { return fullscreen_; }
    void toggle_fullscreen() override { fullscreen_ = !fullscreen_; }
    // `std::exchange` makes only the first minimize since the last `activate` notify the owner.
    void minimize() override {
        if (std::exchange(minimized_, true)) return;
        owner_.handle_hidden();
    }
    // Clears the flag so `present` returns true again. The owner is not told.
    void activate() override { minimized_ = false; }
    // Keeps the textures a drawing window would (image id to bytes), uploading what a frame draws.
    bool present(const Scene& scene) override;
    // Forgetting the id makes the next frame that draws this image count a new upload.
    void drop_image(uint64_t id) override { textures.erase(id); }
    int frames = 0;
    std::unordered_map<uint64_t, size_t> textures;
    uint64_t uploads = 0;

private:
    Size size_;
    float scale_;
    bool fullscreen_ = false;
    bool minimized_ = false;
    Window& owner_;
};

class HeadlessPlatform final : public Platform {
public:
    Result<std::unique_ptr<PlatformWindow>> open_window(const WindowOptions& o, Window& w) override;
    void run(App& app, std::function<void(App&)> on_launched) override;
    std::vector<Display> displays() override;
    void write_clipboard(const std::string& t) override { clipboard_ = t; }
    std::optional<std::string> read_clipboard() override { return clipboard_; }
    void open_url(const std::string& url) override { record("open_url " + url); }
    void reveal(const std::string& path) override { record("reveal " + path); }
    void prompt_for_paths(const PathPromptOptions& o, std::function<void(PromptAnswer)> done) override;
    void record(const std::string& c) override { calls.push_back(c); }

    std::vector<std::string> calls;
    std::deque<PromptAnswer> answers_;
    std::optional<std::string> clipboard_;
    // Starts with one 1920 by 1080 display at the origin. Tests may replace it.
    std::vector<Display> displays_{Display{1, std::nullopt, {{0, 0}, {1920, 1080}}, 60.f}};
};

}  // namespace uifw::detail
