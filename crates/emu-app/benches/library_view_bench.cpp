// The library screen with 100 and 10,000 games: one frame of the view (render, layout, prepaint and
// paint in the headless window), an arrow key with the frame after it, a wheel step with its frame,
// and the heap the view holds once drawn. A frame, a key and a wheel step should cost about the same
// at both sizes, and the heap should grow by little more than the games' records. With box art for
// every game, the whole grid pressed down from top to bottom: the heap and the resident memory before
// and after should stay about the same, whatever the size.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boxart/boxart.hpp"
#include "kivrel_test/temp_dir.hpp"
#include "library/file.hpp"
#include "library_view/library_view.hpp"
#include "uifw/test.hpp"

namespace {

namespace lv = kivrel::library_view;
namespace fs = std::filesystem;
using kivrel::library::Game;
using kivrel::rom_info::Platform;

size_t heap_in_use() { return mallinfo2().uordblks; }

// The box-art file name of a CRC-32.
std::string fmt_crc(uint32_t crc) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.png", crc);
    return name;
}

std::vector<Game> games(size_t n) {
    static const char* const words[] = {"Legend", "Quest", "Shadow", "Crystal", "Dragon", "Island", "Star", "Knight"};
    static const Platform platforms[] = {Platform::Gb, Platform::Gbc, Platform::Gba, Platform::Nds};
    std::vector<Game> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Game g;
        g.title = std::string(words[i % 8]) + " of the " + words[(i / 8) % 8] + " " + std::to_string(i);
        g.platform = platforms[i % 4];
        g.path = "/games/library/" + std::to_string(i) + ".gba";
        g.crc32 = static_cast<uint32_t>(i * 2654435761u);
        out.push_back(std::move(g));
    }
    return out;
}

// A 1280x800 window showing the library view over `n` games, drawn once.
struct Screen {
    uifw::test::TestApp t;
    uifw::WindowHandle<lv::LibraryView> h;
    size_t held = 0;  // heap bytes the library and its window hold after a frame

    explicit Screen(size_t n, std::optional<fs::path> cache = std::nullopt, lv::LookUpJob look_up = nullptr,
                    lv::PicturesReader read = nullptr) {
        size_t before = heap_in_use();
        kivrel::library::Library lib(games(n));
        h = t.open_window<lv::LibraryView>({1280, 800}, 1, [&](uifw::Window&, uifw::App& app) {
            return app.new_entity<lv::LibraryView>([&](lv::LibraryView::Cx& cx) {
                lv::LibraryView::Options o{.housekeeping = false};
                o.look_up_job = std::move(look_up);
                o.pictures_reader = std::move(read);
                return lv::LibraryView::create(std::move(lib), std::nullopt, std::move(cache), std::move(o), cx);
            });
        });
        t.run_until_parked();
        t.draw();
        redraw();
        held = heap_in_use() - before;
    }
    uifw::Window& window() { return t.window(h.id()); }
    void redraw() {
        window().refresh();
        t.draw();
    }
    void wheel(float dy) {
        t.scroll(window(), {640, 500}, uifw::ScrollDelta{false, 0, dy});
        t.draw();
    }
    void key(const char* name) {
        (void)h.update(t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx& cx) {
            uifw::KeyDownEvent e;
            e.keystroke.key = name;
            v.key_down(e, cx);
        });
        t.draw();
    }
};

void count(benchmark::State& state, const Screen& s) {
    state.counters["heap_bytes"] = static_cast<double>(s.held);
    state.counters["heap_bytes_per_game"] = static_cast<double>(s.held) / static_cast<double>(state.range(0));
}

void BM_LibraryFrame(benchmark::State& state) {
    Screen s(static_cast<size_t>(state.range(0)));
    for (auto _ : state) s.redraw();
    count(state, s);
}
BENCHMARK(BM_LibraryFrame)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// Down and up in turn, each with the frame it causes, from the middle of the grid: the sixth of the
// twelve rows 100 games fill at this width, so both sizes draw rows above and below the chosen one.
void BM_LibraryKey(benchmark::State& state) {
    Screen s(static_cast<size_t>(state.range(0)));
    for (int i = 0; i < 6; ++i) s.key("down");
    bool down = true;
    for (auto _ : state) {
        s.key(down ? "down" : "up");
        down = !down;
    }
    count(state, s);
}
BENCHMARK(BM_LibraryKey)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// A wheel step down and one back up in turn, each with the frame it causes, below the first rows.
void BM_LibraryScroll(benchmark::State& state) {
    Screen s(static_cast<size_t>(state.range(0)));
    for (int i = 0; i < 3; ++i) s.wheel(-200);
    bool down = true;
    for (auto _ : state) {
        s.wheel(down ? -100 : 100);
        down = !down;
    }
    count(state, s);
}
BENCHMARK(BM_LibraryScroll)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// The first frame of a new library screen.
void BM_LibraryFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        Screen s(static_cast<size_t>(state.range(0)));
        benchmark::DoNotOptimize(s.held);
    }
}
BENCHMARK(BM_LibraryFirstFrame)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Resident memory of the process, from /proc/self/statm.
size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A cache folder whose box-art folder holds a 120x160 PNG of its own for each of the games, kept
// for all the benchmarks of the run.
const std::filesystem::path& cache_root() {
    static const std::filesystem::path root = [] {
        char tmpl[] = "/tmp/kivrel-boxart-bench-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        return std::filesystem::path(tmpl);
    }();
    // Registered after `root` is made, so that it runs while `root` still lives.
    static const bool removed_at_exit = std::atexit([] { std::filesystem::remove_all(cache_root()); }) == 0;
    (void)removed_at_exit;
    return root;
}

const std::filesystem::path& box_art_cache(const std::vector<Game>& list) {
    const std::filesystem::path& root = cache_root();
    std::vector<uint8_t> px(120 * 160 * 4);
    for (const auto& g : list) {
        if (std::filesystem::exists(root / "boxart" / fmt_crc(g.crc32))) continue;
        // A gradient in the game's colours: no two pictures alike.
        for (size_t y = 0; y < 160; ++y)
            for (size_t x = 0; x < 120; ++x) {
                uint8_t* p = &px[(y * 120 + x) * 4];
                p[0] = static_cast<uint8_t>(g.crc32 + x);
                p[1] = static_cast<uint8_t>((g.crc32 >> 8) + y);
                p[2] = static_cast<uint8_t>(g.crc32 >> 16);
                p[3] = 255;
            }
        (void)kivrel::boxart::save_art(root, g.crc32, *kivrel::boxart::encode_png(120, 160, px));
    }
    return root;
}

// A cache folder of its own whose box art is one picture of `w` x `h` for every game (one colour
// each), and for the second game, when `huge`, a sound 8000x8000 picture instead.
std::filesystem::path sized_art_cache(const std::vector<Game>& list, uint32_t w, uint32_t h, bool huge) {
    const std::filesystem::path root = cache_root() / fmt::format("{}x{}{}", w, h, huge ? "-huge" : "");
    if (std::filesystem::exists(root)) return root;
    auto save = [&](const Game& g, uint32_t pw, uint32_t ph) {
        std::vector<uint8_t> px(size_t(pw) * ph * 4);
        for (size_t i = 0; i < px.size(); i += 4) {
            px[i] = static_cast<uint8_t>(g.crc32);
            px[i + 1] = static_cast<uint8_t>(g.crc32 >> 8);
            px[i + 2] = static_cast<uint8_t>(g.crc32 >> 16);
            px[i + 3] = 255;
        }
        (void)kivrel::boxart::save_art(root, g.crc32, *kivrel::boxart::encode_png(pw, ph, px));
    };
    for (size_t i = 0; i < list.size(); ++i)
        if (huge && i == 1)
            save(list[i], 8000, 8000);
        else
            save(list[i], w, h);
    return root;
}

// The library screen over `n` games with box art, its pictures loaded.
struct BoxArtScreen {
    uifw::test::TestApp t;
    uifw::WindowHandle<lv::LibraryView> h;

    explicit BoxArtScreen(size_t n, std::optional<std::filesystem::path> art = std::nullopt) {
        std::vector<Game> list = games(n);
        for (auto& g : list) g.looked_up = true;
        std::filesystem::path cache = art ? *art : box_art_cache(list);
        kivrel::library::Library lib(std::move(list));
        h = t.open_window<lv::LibraryView>({1280, 800}, 1, [&](uifw::Window&, uifw::App& app) {
            return app.new_entity<lv::LibraryView>([&](lv::LibraryView::Cx& cx) {
                lv::LibraryView::Options o{.housekeeping = false};
                o.look_up_job = [](const std::filesystem::path&, const std::vector<Game>&, kivrel::boxart::LoadedDatabases&,
                                   const std::function<void(kivrel::boxart::LookUpResult)>&) {};
                return lv::LibraryView::create(std::move(lib), std::nullopt, cache, std::move(o), cx);
            });
        });
        settle();
    }
    uifw::Window& window() { return t.window(h.id()); }
    // Draws until the pictures a frame asked for have come and been drawn.
    void settle() { (void)t.draw_until_pictures_shown(window()); }
    void key(const char* name) {
        (void)h.update(t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx& cx) {
            uifw::KeyDownEvent e;
            e.keystroke.key = name;
            v.key_down(e, cx);
        });
        settle();
    }
};

// The whole grid pressed down row by row, each picture shown as it passes, then back to the top: the
// heap and the resident memory before, at the bottom and back at the top, and what the window's image
// cache holds at the end.
void BM_LibraryBoxArtScrolledThrough(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    BoxArtScreen s(n);
    malloc_trim(0);
    const size_t heap_before = heap_in_use(), rss_before = resident_bytes();
    size_t heap_bottom = 0, rss_bottom = 0;
    const size_t rows = (n + 8) / 9;
    for (auto _ : state) {
        for (size_t r = 0; r < rows; ++r) s.key("down");
        heap_bottom = heap_in_use();
        rss_bottom = resident_bytes();
        for (size_t r = 0; r < rows; ++r) s.key("up");
    }
    const auto held = s.t.images(s.window());
    state.counters["heap_before"] = static_cast<double>(heap_before);
    state.counters["heap_bottom"] = static_cast<double>(heap_bottom);
    state.counters["heap_after"] = static_cast<double>(heap_in_use());
    state.counters["rss_before"] = static_cast<double>(rss_before);
    state.counters["rss_bottom"] = static_cast<double>(rss_bottom);
    state.counters["rss_after"] = static_cast<double>(resident_bytes());
    state.counters["cache_bytes"] = static_cast<double>(held.bytes);
    state.counters["pictures_held"] = static_cast<double>(held.pictures);
    state.counters["textures_held"] = static_cast<double>(held.textures);
}
BENCHMARK(BM_LibraryBoxArtScrolledThrough)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A key's turn over 100 games whose box art is 120x160, 1920x1080, or 120x160 with one 8000x8000
// picture (the second game's, in the first row): the UI thread's time for the key and its frame, and
// for the turns that draw the pictures it brought once they are decoded (the decoding itself waits
// off the clock, as it is done on other threads). Each iteration moves a row, down through the grid
// and back up. The cache's bytes, the most it held and the resident memory are counted.
void BM_LibraryKeyTurnWithBoxArt(benchmark::State& state) {
    constexpr size_t N = 100;
    const int kind = static_cast<int>(state.range(0));
    const uint32_t w = kind == 1 ? 1920 : 120, h = kind == 1 ? 1080 : 160;
    std::vector<Game> list = games(N);
    BoxArtScreen s(N, sized_art_cache(list, w, h, kind == 2));
    const size_t rows = (N + 8) / 9;
    size_t row = 0, most = 0, rss_most = 0;
    bool down = true;
    for (auto _ : state) {
        (void)s.h.update(s.t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx& cx) {
            uifw::KeyDownEvent e;
            e.keystroke.key = down ? "down" : "up";
            v.key_down(e, cx);
        });
        s.t.run_turn();
        for (;;) {
            state.PauseTiming();
            const bool loading = s.t.images(s.window()).loading > 0;
            if (loading) (void)s.t.settle_until([&] { return s.t.images(s.window()).loading == 0; }, std::chrono::seconds(60));
            state.ResumeTiming();
            if (!s.t.run_turn()) break;
        }
        state.PauseTiming();
        most = std::max(most, s.t.images(s.window()).bytes);
        rss_most = std::max(rss_most, resident_bytes());
        row += 1;
        if (row == rows) {
            row = 0;
            down = !down;
        }
        state.ResumeTiming();
    }
    const auto held = s.t.images(s.window());
    state.counters["cache_bytes"] = static_cast<double>(held.bytes);
    state.counters["cache_most"] = static_cast<double>(most);
    state.counters["texture_bytes"] = static_cast<double>(held.texture_bytes);
    state.counters["rss_most"] = static_cast<double>(rss_most);
}
BENCHMARK(BM_LibraryKeyTurnWithBoxArt)
    ->ArgName("art")  // 0: 120x160, 1: 1920x1080, 2: 120x160 and one 8000x8000
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(44);

}  // namespace

namespace {

// A library file of `n` games as players' look (about 840 bytes a record; 40,000 fill some 33 MB,
// near the reader's 32 MiB cap), in a folder of its own.
struct LibraryFile {
    kivrel_test::TempDir dir;
    fs::path file = dir.path() / "kivrel" / "library.toml";
    std::vector<Game> games;

    explicit LibraryFile(size_t n) {
        games.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            Game g;
            const std::string name = fmt::format(
                "Game Number {:06} - The Long Adventure of Somebody in Some Place (USA, Europe) (Rev {}) (En,Fr,De,Es,It)",
                i, i % 3);
            g.path = fmt::format("/home/player/Games/My Very Big Collection/GBA/Series {:02}/{}.gba", i % 97, name);
            g.platform = Platform::Gba;
            g.crc32 = static_cast<uint32_t>(i * 2654435761u);
            g.serial = fmt::format("A{:03}", i % 1000);
            g.title = fmt::format("Game Number {:06}: The Long Adventure of Somebody", i);
            g.name = name;
            g.looked_up = true;
            g.play_time = std::chrono::seconds(i * 7 % 100000 + 1);
            games.push_back(std::move(g));
        }
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << *kivrel::library::to_text(games);
    }
};

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A library screen over its file, as the main window makes it: a large file is read by the view.
uifw::WindowHandle<lv::LibraryView> open_from_file(uifw::test::TestApp& t, const fs::path& file) {
    return t.open_window<lv::LibraryView>({1280, 800}, 1, [&](uifw::Window&, uifw::App& app) {
        return app.new_entity<lv::LibraryView>([&](lv::LibraryView::Cx& cx) {
            lv::LibraryView::Source from;
            if (fs::file_size(file) > (1u << 20)) {
                from.read = true;
            } else {
                auto loaded = kivrel::library::load_stamped(file);
                from = {std::move(loaded->library), loaded->stamp};
            }
            return lv::LibraryView::create(std::move(from), file, std::nullopt,
                                           lv::LibraryView::Options{.housekeeping = false}, cx);
        });
    });
}

// Add Games of 300 files into a library of `n` games saved to its file, each file one game: the time
// the UI thread spends from the choice until its imports are added, saved and told (the imports'
// own work and the save's writing run on other threads).
void BM_LibraryAddGames300UiThread(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    LibraryFile lf(n);
    uifw::test::TestApp t;
    auto h = open_from_file(t, lf.file);
    // The file read whole, its first save and refresh done: what is timed is the import's own.
    for (bool quiet = false; !quiet;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        t.run_until_parked();
        (void)h.update(t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx&) {
            quiet = v.loaded() && !v.refresh_running && !v.saving();
        });
    }
    t.draw();
    size_t round = 0;
    for (auto _ : state) {
        std::vector<fs::path> chosen;
        for (size_t i = 0; i < 300; ++i) chosen.push_back(fmt::format("/home/player/Downloads/{}/new {}.gb", round, i));
        ++round;
        const double start = thread_seconds();
        (void)h.update(t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx& cx) {
            v.import_worker = [](const fs::path& p, const std::optional<fs::path>&,
                                 const std::vector<std::pair<uint32_t, fs::path>>&,
                                 const std::shared_ptr<lv::AddingProgress>&) {
                Game g;
                g.path = p;
                g.title = p.stem().string();
                g.crc32 = 0xC0DE;
                g.looked_up = true;
                return std::vector<lv::Imported>{g};
            };
            v.add_paths(chosen, cx);
        });
        t.run_until_parked();
        t.draw();
        state.SetIterationTime(thread_seconds() - start);
    }
}
BENCHMARK(BM_LibraryAddGames300UiThread)->Arg(100)->Arg(10000)->Arg(40000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The start of a library screen over its file of `n` games, as the main window makes it (a large
// file read while the screen shows what was read): the time until the first frame, then until an
// arrow key and its frame are done; the counters give both in seconds, and the time until the file
// was read whole.
void BM_LibraryStartFromItsFile(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    LibraryFile lf(n);
    double first_frame = 0, first_key = 0, whole = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        uifw::test::TestApp t;
        auto h = open_from_file(t, lf.file);
        t.draw();
        first_frame += since();
        (void)h.update(t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx& cx) {
            uifw::KeyDownEvent e;
            e.keystroke.key = "right";
            v.key_down(e, cx);
        });
        t.draw();
        first_key += since();
        for (bool loaded = false; !loaded;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            t.run_until_parked();
            (void)h.update(t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx&) { loaded = v.loaded(); });
        }
        whole += since();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["first_frame_s"] = first_frame / runs;
    state.counters["first_key_s"] = first_key / runs;
    state.counters["read_whole_s"] = whole / runs;
}
BENCHMARK(BM_LibraryStartFromItsFile)->Arg(100)->Arg(10000)->Arg(40000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Arrow keys, each with the turn of the UI loop that answers it (what came from other threads
// meanwhile, then the frame), until `done`: the UI thread's time for a key and its turn, on
// average and at worst. A turn should cost about the same at every size, however much work for
// every game comes in meanwhile.
template <class Done>
void keys_while(benchmark::State& state, Screen& s, Done done) {
    double total = 0, worst = 0;
    size_t turns = 0;
    bool down = true;
    for (auto _ : state) {
        while (!done()) {
            const double start = thread_seconds();
            (void)s.h.update(s.t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx& cx) {
                uifw::KeyDownEvent e;
                e.keystroke.key = down ? "down" : "up";
                v.key_down(e, cx);
            });
            down = !down;
            s.t.run_turn();
            const double took = thread_seconds() - start;
            total += took;
            worst = std::max(worst, took);
            ++turns;
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // the other threads go on
        }
        state.SetIterationTime(total / static_cast<double>(std::max<size_t>(turns, 1)));
    }
    state.counters["turns"] = static_cast<double>(turns);
    state.counters["worst_turn_ms"] = worst * 1e3;
    state.counters["mean_turn_ms"] = total / static_cast<double>(std::max<size_t>(turns, 1)) * 1e3;
}

// The view over `n` games with a cache folder, a look-up that answers as fast as it is asked (a
// name for each game, 50,000 answers in all, its games over and over) once `go` is set, and
// pictures read as found on the disk.
struct LookingUp {
    kivrel_test::TempDir cache;
    std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> sent = std::make_shared<std::atomic<bool>>(false);
    Screen s;
    explicit LookingUp(size_t n)
        : s(n, cache.path(), [go = go, sent = sent](const fs::path&, const std::vector<Game>& games,
                                                    kivrel::boxart::LoadedDatabases&,
                                                    const std::function<void(kivrel::boxart::LookUpResult)>& report) {
              while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              for (size_t i = 0; i < 50000 && !games.empty(); ++i) {
                  const Game& g = games[i % games.size()];
                  report({g.path, g.crc32, fmt::format("Named {} ({})", g.title, i), std::nullopt});
              }
              sent->store(true);
          }) {}
};

// A key and its turn while the answers of a look-up come in faster than the UI thread takes them.
void BM_LibraryKeyWhileLookUpAnswers(benchmark::State& state) {
    LookingUp l(static_cast<size_t>(state.range(0)));
    l.go->store(true);
    while (!l.sent->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    keys_while(state, l.s, [&] {
        bool running = true;
        (void)l.s.h.update(l.s.t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx&) {
            running = v.look_up_task.has_value();
        });
        return !running;
    });
}
BENCHMARK(BM_LibraryKeyWhileLookUpAnswers)->Arg(100)->Arg(10000)->Arg(40000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A key and its turn while a refresh of every game reads pictures, each game with a resume point.
void BM_LibraryKeyWhileRefreshing(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    Screen s(n, std::nullopt, nullptr, [](const Game& g, const std::optional<fs::path>&) {
        lv::Pictures p;
        p.played = std::chrono::system_clock::time_point(std::chrono::seconds(g.crc32));
        return p;
    });
    (void)s.h.update(s.t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx& cx) { v.refresh(cx); });
    keys_while(state, s, [&] {
        bool running = true;
        (void)s.h.update(s.t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx&) {
            running = v.refresh_running;
        });
        return !running;
    });
}
BENCHMARK(BM_LibraryKeyWhileRefreshing)->Arg(100)->Arg(10000)->Arg(40000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
