#pragma once
// The homebrew store screen shown inside the library view: the offers of both catalogs with their
// filters, the offer page, getting offers and their pictures. It reaches its owner only through
// the StoreEvents it emits.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "library/library.hpp"
#include "store/store.hpp"
#include "uifw/app.hpp"
#include "uifw/async.hpp"
#include "ui/notice.hpp"
#include "worker/outcomes.hpp"

namespace kivrel::store_view {

namespace fs = std::filesystem;
using kivrel::rom_info::Platform;
using kivrel::store::Kind;
using kivrel::store::Offer;
using Picture = kivrel::store::Picture;

struct StoreEvent {
    enum class Kind : uint8_t { Close = 0, Installed = 1, Play = 2, Toast = 3 };
    Kind kind = Kind::Close;
    std::vector<kivrel::library::Game> games;  // Installed
    fs::path path;                             // Play
    std::string text;                          // Toast
    kivrel::ui::NoticeKind notice = kivrel::ui::NoticeKind::Answer;  // Toast
    bool long_notice = false;                                         // Toast

    static StoreEvent close() { return {}; }
    static StoreEvent installed(std::vector<kivrel::library::Game> g) { return {Kind::Installed, std::move(g), {}, {}}; }
    static StoreEvent play(fs::path p) { return {Kind::Play, {}, std::move(p), {}}; }
    static StoreEvent toast(std::string t, kivrel::ui::NoticeKind k = kivrel::ui::NoticeKind::Answer) {
        return {Kind::Toast, {}, {}, std::move(t), k};
    }
    bool operator==(const StoreEvent&) const = default;
};

// "GB", "GBC", "GBA", "DS", "RPG", "3DS".
const char* short_label(Platform p);
// "Game Boy" … "Nintendo 3DS".
const char* full_name(Platform p);
// 1234567 → "1,234,567".
std::string thousands(uint64_t n);
// A picture box of w × h pixels: the cached picture, else the platform's short label.
uifw::Div cover(const Picture* picture, Platform platform, float width, float height);

// The offers of a kind and platform (none: all) whose title, developers or a tag holds the search
// text (trimmed, case-blind), in order.
std::vector<size_t> filter(const std::vector<Offer>& offers, Kind kind, std::optional<Platform> platform,
                           std::string_view search);

// Tiles per row and their width for a content width.
struct Grid {
    size_t columns = 1;
    float tile_width = 150;
};
Grid grid_for(float content_width);
// Picture box of an offer page for a viewport width: column width and picture height.
std::pair<float, float> page_sizes(float viewport_width);
// The paragraphs of a description: split at blank lines, trimmed, inner line breaks as spaces.
std::vector<std::string> paragraphs(std::string_view description);

class StoreView {
public:
    using Cx = uifw::Context<StoreView>;

    // `cache` is the app's cache folder ("kivrel" in the system's), `games` the games folder.
    static StoreView create(std::optional<fs::path> cache, std::optional<fs::path> games, Cx& cx);
    StoreView(StoreView&&) = default;
    StoreView& operator=(StoreView&&) = default;

    uifw::AnyElement render(uifw::Window& window, Cx& cx);
    // The offer page of `offer` showing picture `shot`, for a viewport width.
    uifw::AnyElement offer_page(size_t offer, size_t shot, float viewport_width, uifw::Window& window, Cx& cx);

    void load(bool refresh, Cx& cx);
    void find_owned();
    void set_platform(std::optional<Platform> p, Cx& cx);
    void set_kind(Kind k, Cx& cx);
    void want_picture(const std::string& address, Cx& cx);
    void get(size_t offer, Cx& cx);
    size_t position() const;
    void refilter();
    void open_page(size_t offer, Cx& cx);
    void turn_page(Cx& cx);
    // Moves the open page's picture by a step (held at 0 below); nothing past the last picture.
    void step_page(int step, Cx& cx);
    void close_page(Cx& cx);

    std::optional<std::pair<size_t, size_t>> page;
    std::vector<Offer> offers;
    std::vector<size_t> shown;
    std::string search;
    std::vector<fs::path> library_paths;
    std::optional<fs::path> cache_dir;
    std::optional<fs::path> games_dir;
    std::optional<std::string> error;
    std::optional<std::string> selected;
    uifw::Task picture_task;
    std::optional<uifw::Task> load_task;
    std::map<std::string, fs::path> owned;
    std::set<std::string> getting;
    std::map<std::string, Picture> pictures;
    std::shared_ptr<uifw::UiSender<kivrel::store::PictureMessage>> picture_sender;
    uifw::ScrollHandle grid_scroll;
    uifw::ScrollHandle page_scroll;
    size_t columns = 1;
    float tile_width = 150;
    bool searching = false;
    bool downloaders_started = false;
    Kind kind = Kind::Game;
    std::optional<Platform> platform;
    // The threads started for the view, joined when it goes (after its picture queue is closed).
    std::unique_ptr<kivrel::store::Threads> threads;
    // Where each get leaves its result, by offer key, for this thread or the quit to take. A get begins there
    // once its games are placed, for the quit to wait for while they are read; once the quit closed it, games
    // placed are removed again.
    using Gets = kivrel::worker::Outcomes<std::pair<std::string, kivrel::store::GetResult>>;
    std::shared_ptr<Gets> gets = std::make_shared<Gets>();
    // At the quit: waits (up to a bound) for the gets whose games are placed, and gives the games of every
    // get that ended and was not taken in; gets that end later keep nothing.
    std::vector<kivrel::library::Game> take_installed_at_quit();

private:
    StoreView() = default;
    std::vector<uifw::AnyElement> grid_rows(std::pair<size_t, size_t> rows, uifw::Window& window, Cx& cx);
    uifw::AnyElement tile(size_t position, size_t selected_position, uifw::Window& window, Cx& cx);
    uifw::AnyElement list_screen(uifw::Window& window, Cx& cx);
};

}  // namespace kivrel::store_view
