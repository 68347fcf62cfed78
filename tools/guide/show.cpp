// guide show: streams a Markdown answer in small pieces into a window the way the Guide panel
// does, with wiki pictures when a wiki is given, and saves a screenshot at the end.

#include <cstdio>
#include <mutex>
#include <string>

#include "commands.hpp"
#include "emu_os/file.hpp"
#include "emu_guide/markdown.hpp"
#include "guide/answer/blocks.hpp"
#include "guide/pictures/pictures.hpp"
#include "icons/icons.hpp"
#include "uifw/app.hpp"

namespace {

using namespace kivrel::guide;
using answer::Clock;

// Worker threads append finished pictures here under `lock`. `tick` drains the list on the UI
// side.
struct Results {
    std::mutex lock;
    std::vector<std::pair<std::string, std::optional<pictures::Decoded>>> done;
};

struct Show {
    std::string text;
    // The number of bytes added per tick. It is raised to the end of a UTF-8 character when
    // needed.
    size_t piece = 20;
    size_t at = 0;
    emu_guide::markdown::Document doc;
    answer::Fade fade;
    // The state of each picture target: Loading while a worker runs, then Ready or Failed.
    std::map<std::string, pictures::Shown> shown;
    std::optional<emu_guide::pictures::Wiki> wiki;
    emu_guide::pictures::PictureStore store = emu_guide::pictures::PictureStore::for_app();
    pictures::Runner runner;
    std::shared_ptr<Results> results = std::make_shared<Results>();
    palette::Palette palette = palette::Palette::from_parts({18 / 255.f, 18 / 255.f, 18 / 255.f}, {0.35f, 0.55f, 0.95f});
    bool finished = false;

    // One tick: the next piece, and any pictures that arrived.
    void tick(uifw::Context<Show>& cx) {
        if (at < text.size()) {
            size_t end = std::min(text.size(), at + piece);
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            // Each piece records where it starts in the source and when it arrived, so newer text
            // can fade in.
            fade.marks.emplace_back(doc.source.size(), Clock::now());
            doc.push(std::string_view(text).substr(at, end - at));
            at = end;
            if (at == text.size()) {
                // After the last piece, the end is parsed again. It starts from the line of the
                // last block, or from the very start when there are no blocks yet or the document
                // has definitions.
                size_t from = (doc.starts.empty() || doc.has_definitions) ? 0 : emu_guide::markdown::line_start(doc.source, doc.starts.back());
                doc.reparse(from, false);
            }
        }
        std::lock_guard g(results->lock);
        for (auto& [target, decoded] : results->done) {
            // A decoded picture becomes Ready with its arrival time; a failed one becomes Failed.
            if (decoded) shown[target] = pictures::Ready{std::move(*decoded), Clock::now()};
            else shown[target] = pictures::Failed{};
        }
        results->done.clear();
        // The window is redrawn on every tick, even when nothing new arrived.
        cx.notify();
    }

    // Done only when all text is pushed and no picture is still Loading.
    bool settled() const {
        if (at < text.size()) return false;
        for (const auto& [t, s] : shown)
            if (std::holds_alternative<pictures::Loading>(s)) return false;
        return true;
    }

    // This runs on each render, so targets found in newly pushed text are started as they appear.
    // The `count` check keeps each target to one attempt. A target fails at once when no wiki was
    // given or it has no usable title.
    void start_pictures() {
        for (const auto& block : doc.blocks)
            for (const auto& target : pictures::targets(block)) {
                if (shown.count(target)) continue;
                if (!wiki || !emu_guide::pictures::title(target)) {
                    shown[target] = pictures::Failed{};
                    continue;
                }
                shown[target] = pictures::Loading{};
                auto r = results;
                // The worker captures its own copies of the results pointer, store, wiki and
                // target, not `this`. If the runner refuses the job, the target is marked Failed.
                bool started = runner.start([r, store = store, wiki = *wiki, target] {
                    auto decoded = pictures::work(store, wiki, target);
                    std::lock_guard g(r->lock);
                    r->done.emplace_back(target, std::move(decoded));
                });
                if (!started) shown[target] = pictures::Failed{};
            }
    }

    uifw::AnyElement render(uifw::Window& w, uifw::Context<Show>&) {
        start_pictures();
        answer::Host host;
        host.width = w.viewport_size().width;
        host.pictures = &shown;
        host.wiki_name = wiki ? wiki->name : "";
        answer::DrawContext dc;
        dc.now = Clock::now();
        dc.ink = answer::Ink::from(palette);
        // The fade applies only while text is still streaming.
        dc.fade = at < text.size() ? &fade : nullptr;
        auto column = uifw::div().flex_col().gap(uifw::px(10)).text_color(dc.ink.text.to_rgba());
        for (size_t i = 0; i < doc.blocks.size(); ++i) {
            dc.block = i;
            column = std::move(column).child(answer::draw_block(host, doc.blocks[i], dc));
        }
        auto bg = palette.background;
        // The background is drawn fully opaque, whatever alpha the palette holds.
        return uifw::div().size_full().p(uifw::px(20)).bg(uifw::Rgba{bg.r, bg.g, bg.b, 1}).child(std::move(column));
    }
};

}  // namespace

// The width is always 420. `--piece` is at least 1, so a non-number, which `atoi` reads as 0,
// becomes 1. Argument and read errors exit with 2.
int guide_show(int argc, char** argv) {
    std::string file, png, api;
    size_t piece = 20;
    float width = 420, height = 900;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--png" && i + 1 < argc) png = argv[++i];
        else if (a == "--wiki-api" && i + 1 < argc) api = argv[++i];
        else if (a == "--piece" && i + 1 < argc) piece = std::max(1, std::atoi(argv[++i]));
        else if (a == "--height" && i + 1 < argc) height = static_cast<float>(std::atoi(argv[++i]));
        else if (file.empty() && !a.starts_with("--")) file = a;
        else {
            std::fprintf(stderr, "guide show: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (file.empty() || png.empty()) {
        std::fprintf(stderr, "guide show: an answer file and --png are required\n");
        return 2;
    }
    // Answer files are limited to 64 MiB (`64u << 20` bytes).
    auto answer = emu_os::file::read_regular(file, {64u << 20, "an answer"});
    if (!answer) {
        std::fprintf(stderr, "guide show: cannot read %s: %s\n", file.c_str(), answer.error().message().c_str());
        return 2;
    }

    auto app = uifw::App::create(uifw::Backend::Sdl);
    app->with_assets(kivrel::icons::Icons::source());
    uifw::WindowOptions o;
    o.bounds = uifw::WindowBounds::centered({width, height});
    int code = 1;
    app->run([&](uifw::App& a) {
        auto h = a.open_window<Show>(o, [&](uifw::Window&, uifw::App& b) {
            return b.new_entity<Show>([&](uifw::Context<Show>&) {
                Show s;
                s.text = std::string(answer->begin(), answer->end());
                s.piece = piece;
                if (!api.empty()) s.wiki = emu_guide::pictures::Wiki{"wiki", api};
                return s;
            });
        });
        if (!h) {
            std::fprintf(stderr, "guide show: no window\n");
            a.quit();
            return;
        }
        uint64_t id = h->id();
        auto entity = h->root();
        // Capture happens 60 s after the start at the latest. Once the show settles, this moves to
        // 400 ms later unless the 60 s mark comes sooner; `min` never moves it later.
        auto deadline = std::make_shared<Clock::time_point>(Clock::now() + std::chrono::seconds(60));
        auto step = std::make_shared<std::function<void(uifw::App&)>>();
        *step = [entity, id, deadline, step, &png, &code](uifw::App& app) mutable {
            bool done = false;
            entity.update(app, [&](Show& s, uifw::Context<Show>& cx) {
                s.tick(cx);
                if (s.settled() && !s.finished) {
                    s.finished = true;
                    *deadline = std::min(*deadline, Clock::now() + std::chrono::milliseconds(400));
                }
            });
            if (Clock::now() >= *deadline) done = true;
            if (done) {
                // The exit code is 0 only when the window still exists and its PNG was written.
                if (auto* w = app.window(id)) code = w->capture_png(png).ok() ? 0 : 1;
                app.quit();
                return;
            }
            app.spawn_after(std::chrono::milliseconds(15), *step).detach();
        };
        // The first step runs 100 ms after start-up.
        a.spawn_after(std::chrono::milliseconds(100), *step).detach();
    });
    // On success, the path of the PNG is printed.
    if (code == 0) std::printf("%s\n", png.c_str());
    else std::fprintf(stderr, "guide show: no screenshot\n");
    return code;
}
