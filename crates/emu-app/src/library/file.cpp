#include "library/file.hpp"
#include "toml_write/toml_write.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <emu_os/file.hpp>
#include <emu_os/folders.hpp>
#include <fmt/format.h>
#include <atomic>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include "game_db/game_db.hpp"
#include "game_db/unicode.hpp"
#include "library/atomic.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::library {

namespace {

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    std::string text = unicode::lossy(s);
    std::string_view t = text;
    for (size_t i = 0; i < t.size();) {
        char32_t c = unicode::next(t, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0)) out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
                else unicode::append(out, c);
        }
    }
    return out + "\"";
}

LibraryError error(LibraryError::Kind k, std::string text) { return {k, std::move(text)}; }
LibraryError syntax(std::string text) { return error(LibraryError::Kind::Syntax, std::move(text)); }

std::string display(const fs::path& p) { return unicode::lossy(p.native()); }

// Checks that a table holds only the given keys.
std::optional<std::string> unknown_key(const toml::table& t, std::initializer_list<std::string_view> keys,
                                       std::string_view where) {
    for (const auto& [k, v] : t) {
        bool known = false;
        for (auto key : keys) known |= k.str() == key;
        if (!known) return fmt::format("unknown key `{}` in {}", k.str(), where);
    }
    return std::nullopt;
}

template <class T>
emu_core::Result<std::optional<T>, LibraryError> get(const toml::table& t, std::string_view key, std::string_view where) {
    const toml::node* n = t.get(key);
    if (!n) return std::optional<T>();
    if (auto v = n->value_exact<T>()) return std::optional<T>(*v);
    return err(syntax(fmt::format("`{}` in {} has the wrong type", key, where)));
}

emu_core::Result<Game, LibraryError> read_game(const toml::table& t, size_t index) {
    std::string where = fmt::format("game {}", index + 1);
    if (auto k = unknown_key(t, {"path", "platform", "crc32", "serial", "title", "name", "looked_up", "play_time",
                                 "randomized"}, where))
        return err(syntax(*k));
    auto path = get<std::string>(t, "path", where);
    auto platform = get<std::string>(t, "platform", where);
    auto crc = get<std::string>(t, "crc32", where);
    auto serial = get<std::string>(t, "serial", where);
    auto title = get<std::string>(t, "title", where);
    auto name = get<std::string>(t, "name", where);
    auto looked_up = get<bool>(t, "looked_up", where);
    auto play_time = get<int64_t>(t, "play_time", where);
    for (auto* r : {&path, &platform, &crc, &serial, &title, &name})
        if (!*r) return err(r->error());
    if (!looked_up) return err(looked_up.error());
    if (!play_time) return err(play_time.error());
    for (auto [r, key] : {std::pair{&path, "path"}, {&platform, "platform"}, {&crc, "crc32"}, {&title, "title"}})
        if (!r->value()) return err(syntax(fmt::format("missing key `{}` in {}", key, where)));

    Game g;
    g.path = fs::path(**path);
    auto p = rom_info::from_key(**platform);
    if (!p) return err(error(LibraryError::Kind::UnknownPlatform, **platform));
    g.platform = *p;
    auto value = game_db::parse_hex32(**crc);
    if (!value) return err(error(LibraryError::Kind::BadChecksum, **crc));
    g.crc32 = *value;
    g.serial = *serial;
    g.title = **title;
    g.name = *name;
    g.looked_up = looked_up->value_or(false);
    int64_t seconds = play_time->value_or(0);
    if (seconds < 0) return err(syntax(fmt::format("negative `play_time` in {}", where)));
    g.play_time = std::chrono::seconds(seconds);

    if (const toml::node* rn = t.get("randomized")) {
        const toml::table* rt = rn->as_table();
        if (!rt) return err(syntax(fmt::format("`randomized` in {} has the wrong type", where)));
        std::string rwhere = where + "'s randomized run";
        if (auto k = unknown_key(*rt, {"image", "seed", "settings", "on"}, rwhere)) return err(syntax(*k));
        auto image = get<std::string>(*rt, "image", rwhere);
        auto seed = get<int64_t>(*rt, "seed", rwhere);
        auto settings = get<std::string>(*rt, "settings", rwhere);
        auto on = get<bool>(*rt, "on", rwhere);
        if (!image) return err(image.error());
        if (!seed) return err(seed.error());
        if (!settings) return err(settings.error());
        if (!on) return err(on.error());
        if (!image.value()) return err(syntax(fmt::format("missing key `image` in {}", rwhere)));
        if (!seed.value()) return err(syntax(fmt::format("missing key `seed` in {}", rwhere)));
        if (**seed < 0 || **seed > 0xFFFFFFFFll) return err(syntax(fmt::format("`seed` out of range in {}", rwhere)));
        Randomized r;
        r.image = fs::path(**image);
        r.seed = static_cast<uint32_t>(**seed);
        r.settings = *settings;
        r.on = on->value_or(false);
        g.randomized = std::move(r);
    }
    return g;
}

// A TOML basic string; fails on text that is not UTF-8.
std::optional<std::string> toml_string(std::string_view s) {
    if (!unicode::valid_utf8(s)) return std::nullopt;
    return toml_write::string(s);
}

bool utf8_path(const fs::path& p) { return unicode::valid_utf8(p.native()); }

bool storable(const Game& g) { return utf8_path(g.path) && (!g.randomized || utf8_path(g.randomized->image)); }

}  // namespace

std::string LibraryError::message() const {
    switch (kind) {
        case Kind::Io: return "cannot read the library: " + text;
        case Kind::Syntax: return "invalid library file: " + text;
        case Kind::UnknownPlatform: return "unknown platform " + debug_quoted(text) + " in the library";
        case Kind::Unwritable: return "cannot write the library: " + text;
        case Kind::BadChecksum: return "bad checksum " + debug_quoted(text) + " in the library";
    }
    return text;
}

std::optional<fs::path> library_path() {
    auto config = emu_os::config_dir();
    if (!config) return std::nullopt;
    return *config / "kivrel" / "library.toml";
}

namespace {

LibraryError not_utf8() { return error(LibraryError::Kind::Io, "stream did not contain valid UTF-8"); }

// The file's text, its UTF-8 checked when `checked`; none for a missing file.
emu_core::Result<std::optional<std::string>, LibraryError> read_text(const fs::path& file, bool checked = true) {
    auto bytes = emu_os::file::read_regular(file, emu_os::kLibraryFileCap);
    if (!bytes) {
        if (bytes.error().not_found()) return std::optional<std::string>();
        return err(error(LibraryError::Kind::Io, bytes.error().message()));
    }
    std::string text(bytes->begin(), bytes->end());
    if (checked && !unicode::valid_utf8(text)) return err(not_utf8());
    return std::optional<std::string>(std::move(text));
}

emu_core::Result<toml::table, LibraryError> parse(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return err(syntax(fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                                      e.source().begin.column)));
    }
}

// The games of a parsed document, the first of them numbered `first` in messages.
emu_core::Result<std::vector<Game>, LibraryError> games_of(const toml::table& doc, size_t first = 0) {
    if (auto k = unknown_key(doc, {"game"}, "the file")) return err(syntax(*k));
    std::vector<Game> out;
    const toml::node* games = doc.get("game");
    if (!games) return out;
    const toml::array* list = games->as_array();
    if (!list) return err(syntax("`game` is not an array of tables"));
    out.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        const toml::table* t = (*list)[i].as_table();
        if (!t) return err(syntax("`game` is not an array of tables"));
        auto g = read_game(*t, first + i);
        if (!g) return err(std::move(g).error());
        out.push_back(std::move(g).value());
    }
    return out;
}

emu_core::Result<std::vector<Game>, LibraryError> games_of_text(std::string_view text) {
    auto doc = parse(text);
    if (!doc) return err(std::move(doc).error());
    return games_of(*doc);
}

}  // namespace

emu_core::Result<Library, LibraryError> load(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return err(std::move(text).error());
    if (!*text) return Library{};
    auto games = games_of_text(**text);
    if (!games) return err(std::move(games).error());
    return Library(std::move(*games));
}

emu_core::Result<Loaded, LibraryError> load_stamped(const fs::path& file) {
    auto before = stamp_of(file);
    auto library = load(file);
    if (!library) return err(std::move(library).error());
    auto after = stamp_of(file);
    return Loaded{std::move(*library), before == after ? after : std::nullopt};
}

emu_core::Result<std::optional<FileStamp>, LibraryError> load_in_pieces(
    const fs::path& file, size_t bytes, const std::function<bool(std::vector<Game>)>& piece) {
    auto before = stamp_of(file);
    // The text is checked a piece at a time: pieces are cut at plain ASCII, which no UTF-8 sequence
    // spans, so the pieces are valid exactly when the whole is.
    auto read = read_text(file, false);
    if (!read) return err(std::move(read).error());
    auto after = stamp_of(file);
    std::optional<FileStamp> stamp = before == after ? after : std::nullopt;
    if (!*read) return stamp;
    const std::string& text = **read;
    auto valid = [&](size_t from, size_t to) { return unicode::valid_utf8(std::string_view(text).substr(from, to - from)); };

    // The text is cut before lines "[[game]]", each piece read as a document of its own. A cut
    // inside a multi-line text or array leaves the piece before it unfinished, which fails to read;
    // so does anything a piece holds besides games. On the first piece that fails, the whole text
    // is read: it tells the error, or gives the games from there on.
    constexpr std::string_view mark = "\n[[game]]\n";
    size_t handed = 0;  // games handed over
    bool whole = false;
    // The header before the first game, which must hold nothing but comments.
    size_t from = 0;
    if (!text.starts_with(mark.substr(1))) {
        size_t first = text.find(mark);
        from = first == std::string::npos ? 0 : first + 1;
        if (from != 0) {
            if (!valid(0, from)) return err(not_utf8());
            auto head = parse(std::string_view(text).substr(0, from));
            whole = !head || !head->empty();
        }
    }
    size_t want = std::min<size_t>(bytes, 32 * 1024);
    while (!whole && from < text.size()) {
        size_t cut = text.size();
        if (text.size() - from > want) {
            size_t at = text.find(mark, from + want);
            if (at != std::string::npos) cut = at + 1;
        }
        if (!valid(from, cut)) return err(not_utf8());
        auto doc = parse(std::string_view(text).substr(from, cut - from));
        if (!doc) {
            whole = true;
            break;
        }
        auto games = games_of(*doc, handed);
        if (!games) {
            whole = true;
            break;
        }
        from = cut;
        want = bytes;
        handed += games->size();
        if (!games->empty() && !piece(std::move(*games))) return stamp;
    }
    if (whole) {
        if (!unicode::valid_utf8(text)) return err(not_utf8());
        auto games = games_of_text(text);
        if (!games) return err(std::move(games).error());
        if (games->size() > handed) {
            std::vector<Game> rest(std::make_move_iterator(games->begin() + static_cast<std::ptrdiff_t>(handed)),
                                   std::make_move_iterator(games->end()));
            piece(std::move(rest));
        }
    }
    return stamp;
}

emu_core::Result<Library, LibraryError> Library::load(const fs::path& file) { return library::load(file); }

emu_core::Result<std::string, LibraryError> to_text(const std::vector<Game>& games) {
    std::string out = kFileHeader;
    out += "\n\n";
    bool any = false;
    auto fail = [](std::string_view what) { return err(error(LibraryError::Kind::Unwritable, std::string(what))); };
    for (const auto& g : games) {
        if (!storable(g)) continue;
        auto path = toml_string(g.path.native());
        auto title = toml_string(g.title);
        if (!path || !title) return fail("a text is not valid UTF-8");
        if (any) out += '\n';
        any = true;
        out += "[[game]]\n";
        out += "path = " + *path + "\n";
        out += fmt::format("platform = \"{}\"\n", rom_info::key(g.platform));
        out += fmt::format("crc32 = \"{:08X}\"\n", g.crc32);
        if (g.serial) {
            auto s = toml_string(*g.serial);
            if (!s) return fail("a serial is not valid UTF-8");
            out += "serial = " + *s + "\n";
        }
        out += "title = " + *title + "\n";
        if (g.name) {
            auto n = toml_string(*g.name);
            if (!n) return fail("a database name is not valid UTF-8");
            out += "name = " + *n + "\n";
        }
        out += fmt::format("looked_up = {}\n", g.looked_up);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(g.play_time).count();
        if (seconds < 0) return fail("a play time is negative");
        if (seconds != 0) out += fmt::format("play_time = {}\n", seconds);
        if (g.randomized) {
            const auto& r = *g.randomized;
            auto image = toml_string(r.image.native());
            if (!image) return fail("a randomized image is not valid UTF-8");
            out += "\n[game.randomized]\n";
            out += "image = " + *image + "\n";
            out += fmt::format("seed = {}\n", r.seed);
            if (r.settings) {
                auto s = toml_string(*r.settings);
                if (!s) return fail("a settings string is not valid UTF-8");
                out += "settings = " + *s + "\n";
            }
            out += fmt::format("on = {}\n", r.on);
        }
    }
    if (!any) out += "game = []\n";
    return out;
}

std::optional<FileStamp> stamp_of(const fs::path& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

SaveReport save(std::vector<Game>& games, SaveState& state) {
    SaveReport report;
    if (!state.file) return report;
    const fs::path& file = *state.file;

    // The games another copy added since: read only when the file is not the one this copy last
    // read or wrote.
    std::optional<FileStamp> seen = stamp_of(file);
    if (!seen || !state.stamp || *seen != *state.stamp) {
        if (auto on_disk = load(file)) {
            state.stamp = seen;
            std::optional<PathSet> held;  // the paths of this copy's records and their randomized runs
            for (const auto& g : on_disk->games()) {
                if (state.saved.contains(g.path)) continue;
                if (!held) {
                    held.emplace();
                    for (const auto& mine : games) {
                        held->insert(mine.path);
                        if (mine.randomized) held->insert(mine.randomized->image);
                    }
                }
                if (held->contains(g.path)) continue;
                held->insert(g.path);
                if (g.randomized) held->insert(g.randomized->image);
                games.push_back(g);
                report.taken.push_back(g);
            }
        }
    }

    std::optional<std::string> failure;
    auto text = to_text(games);
    if (!text)
        failure = text.error().message();
    else if (auto fits = emu_os::file::fits(emu_os::kLibraryFileCap, text->size()); !fits)
        failure = fits.error().message();  // the next start could not read it back
    else
        failure = detail::replace_file(file, std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));

    if (failure) {
        report.toasts.push_back(fmt::format("Cannot save the library to {}: {}", display(file), *failure));
    } else {
        report.written = true;
        state.saved = PathSet{};
        for (const auto& g : games) state.saved.insert(g.path);
        state.stamp = stamp_of(file);
    }

    for (const auto& g : games) {
        const fs::path* offending = !utf8_path(g.path) ? &g.path
                                    : (g.randomized && !utf8_path(g.randomized->image)) ? &g.randomized->image
                                                                                         : nullptr;
        if (!offending || state.warned.contains(*offending)) continue;
        state.warned.insert(*offending);
        report.toasts.push_back(fmt::format(
            "{} plays, but will not be in the library next time: its file's name is not valid Unicode. "
            "Rename the file to keep it.",
            g.title));
    }
    return report;
}

SaveReport save(Library& library, SaveState& state) {
    std::vector<Game> games = library.games();
    SaveReport report = save(games, state);
    library.append(report.taken);
    return report;
}

void Writer::push(Delta delta) {
    std::lock_guard lock(pending_mutex_);
    if (delta.all) pending_.clear();
    pending_.push_back(std::move(delta));
}

void Writer::start_from(std::vector<Game> games, std::optional<FileStamp> stamp) {
    PathSet saved;
    for (const auto& g : games) saved.insert(g.path);
    std::lock_guard lock(mutex_);
    games_ = std::move(games);
    state_.saved = std::move(saved);
    state_.stamp = stamp;
}

std::optional<SaveReport> Writer::write() {
    std::lock_guard lock(mutex_);
    std::vector<Delta> pending;
    {
        std::lock_guard taken(pending_mutex_);
        pending.swap(pending_);
    }
    if (pending.empty()) return std::nullopt;
    for (auto& d : pending) apply(games_, std::move(d));
    return save(games_, state_);
}

}  // namespace kivrel::library
