// The platform without a display: windows keep their scene, services answer from scripts.

#include "headless.hpp"

namespace uifw::detail {

// Skips non-image primitives and images already in `textures` before calling `ok()`, so only new
// images get decoded. Each new one that decodes is recorded at four bytes per pixel (100 by 50
// gives 20000) and counted in `uploads`. Its pixels are then let go, which only happens when its
// encoded bytes are kept. A minimized window returns false.
bool HeadlessWindow::present(const Scene& scene) {
    ++frames;
    for (const auto& p : scene.primitives) {
        const auto* im = std::get_if<ImagePrim>(&p.kind);
        if (!im || textures.count(im->image.id()) || !im->image.ok()) continue;
        textures[im->image.id()] = (size_t)im->image.width() * im->image.height() * 4;
        ++uploads;
        let_go_pixels(im->image);
    }
    return !minimized_;
}

std::unique_ptr<Platform> make_headless_platform() { return std::make_unique<HeadlessPlatform>(); }

// Windows are 1024 by 768 unless bounds are given. Fullscreen bounds always become 1920 by 1080,
// and a scale of zero or less becomes 1.
Result<std::unique_ptr<PlatformWindow>> HeadlessPlatform::open_window(const WindowOptions& o, Window& w) {
    Size size{1024, 768};
    if (o.bounds) size = o.bounds->bounds.size;
    if (o.bounds && o.bounds->kind == WindowBounds::Kind::Fullscreen) size = {1920, 1080};
    record("open_window " + o.title);
    return std::unique_ptr<PlatformWindow>(std::make_unique<HeadlessWindow>(size, o.scale > 0 ? o.scale : 1, w));
}

// Nothing loops here: launch, run queued work until parked, draw dirty windows once, then return.
void HeadlessPlatform::run(App& app, std::function<void(App&)> on_launched) {
    if (on_launched) on_launched(app);
    app.run_until_parked();
    app.draw_dirty_windows();
}

std::vector<Display> HeadlessPlatform::displays() { return displays_; }

// Answers come from `answers_` in queue order. When it is empty the prompt is cancelled. `done`
// always runs before this returns.
void HeadlessPlatform::prompt_for_paths(const PathPromptOptions& o, std::function<void(PromptAnswer)> done) {
    record(std::string("prompt_for_paths") + (o.directories ? " directories" : "") + (o.multiple ? " multiple" : ""));
    if (answers_.empty()) {
        done(PromptAnswer{PromptAnswer::Kind::Cancelled, {}, {}});
        return;
    }
    auto a = std::move(answers_.front());
    answers_.pop_front();
    done(std::move(a));
}

}  // namespace uifw::detail
