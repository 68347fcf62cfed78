/*
 * Reads and writes the game library, a TOML file of [[game]] tables, each with an optional
 * [game.randomized] sub-table. load reads the capped file whole, checks UTF-8, parses it and turns
 * each table into a Game through games_of and read_game, which reject unknown keys, wrong types
 * and missing required keys. load_in_pieces reads the same format a chunk at a time through
 * Gradual and hands games over in batches, falling back to a whole-text parse on the first piece
 * that fails. to_text writes the format back, and a FileStamp taken before and after a read tells
 * whether the file changed meanwhile.
 */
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

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::library {

namespace {

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    // Invalid UTF-8 is first replaced by unicode::lossy, so each step of the loop sees one whole
    // code point.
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

// Checks that a table holds only the given keys.
std::optional<std::string> unknown_key(const toml::table& t, std::initializer_list<std::string_view> keys,
                                       std::string_view where) {
    // Reports the first unlisted key in the table's iteration order; an empty table passes.
    for (const auto& [k, v] : t) {
        bool known = false;
        for (auto key : keys) known |= k.str() == key;
        if (!known) return fmt::format("unknown key `{}` in {}", k.str(), where);
    }
    return std::nullopt;
}

// A missing key gives an empty optional, not an error; a present key must have exactly type T, so
// a float where an int64 is wanted fails.
template <class T>
emu_core::Result<std::optional<T>, LibraryError> get(const toml::table& t, std::string_view key, std::string_view where) {
    const toml::node* n = t.get(key);
    if (!n) return std::optional<T>();
    if (auto v = n->value_exact<T>()) return std::optional<T>(*v);
    return err(syntax(fmt::format("`{}` in {} has the wrong type", key, where)));
}

// index is zero-based but shown one-based, so the first table's errors name "game 1".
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
    // Type errors are reported before missing keys, in the order path, platform, crc32, serial,
    // title, name.
    for (auto* r : {&path, &platform, &crc, &serial, &title, &name})
        if (!*r) return err(r->error());
    if (!looked_up) return err(looked_up.error());
    if (!play_time) return err(play_time.error());
    // Required keys are path, platform, crc32 and title; looked_up and play_time default to false
    // and 0.
    for (auto [r, key] : {std::pair{&path, "path"}, {&platform, "platform"}, {&crc, "crc32"}, {&title, "title"}})
        if (!r->value()) return err(syntax(fmt::format("missing key `{}` in {}", key, where)));

    Game g;
    g.path = fs::path(**path);
    auto p = rom_info::from_key(**platform);
    if (!p) return err(error(LibraryError::Kind::UnknownPlatform, **platform));
    g.platform = *p;
    // Text that game_db's 32-bit hex parse rejects becomes a BadChecksum error carrying the raw
    // text.
    auto value = game_db::parse_hex32(**crc);
    if (!value) return err(error(LibraryError::Kind::BadChecksum, **crc));
    g.crc32 = *value;
    g.serial = *serial;
    g.title = **title;
    g.name = *name;
    g.looked_up = looked_up->value_or(false);
    int64_t seconds = play_time->value_or(0);
    // Zero is allowed; to_text leaves play_time out when it is zero.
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
        // The seed is read as int64 but kept as uint32, so only 0 through 4294967295 pass; -1 or
        // 4294967296 fails.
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
    // Text that is not UTF-8 cannot be a TOML string, so it is refused rather than escaped.
    if (!unicode::valid_utf8(s)) return std::nullopt;
    return toml_write::string(s);
}

bool utf8_path(const fs::path& p) { return unicode::valid_utf8(p.native()); }

// Paths hold raw native bytes; a game whose path or randomized image is not UTF-8 can't be written
// and is skipped by to_text.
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
    // Reached only for a kind outside the listed ones.
    return text;
}

// None when the platform reports no config folder; the file itself need not exist.
std::optional<fs::path> library_path() {
    auto config = emu_os::config_dir();
    if (!config) return std::nullopt;
    return *config / "kivrel" / "library.toml";
}

namespace {

LibraryError not_utf8() { return error(LibraryError::Kind::Io, "stream did not contain valid UTF-8"); }

// The file's text, its UTF-8 checked; none for a missing file.
emu_core::Result<std::optional<std::string>, LibraryError> read_text(const fs::path& file) {
    // Reading stops at kLibraryFileCap; a missing file gives an empty optional, which load turns
    // into an empty library.
    auto bytes = emu_os::file::read_regular(file, emu_os::kLibraryFileCap);
    if (!bytes) {
        if (bytes.error().not_found()) return std::optional<std::string>();
        return err(error(LibraryError::Kind::Io, bytes.error().message()));
    }
    std::string text(bytes->begin(), bytes->end());
    if (!unicode::valid_utf8(text)) return err(not_utf8());
    return std::optional<std::string>(std::move(text));
}

emu_core::Result<toml::table, LibraryError> parse(std::string_view text) {
    try {
        // parse_error is turned into a Syntax error naming the line and column where the fault
        // begins.
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return err(syntax(fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                                      e.source().begin.column)));
    }
}

// The games of a parsed document, the first of them numbered `first` in messages.
emu_core::Result<std::vector<Game>, LibraryError> games_of(const toml::table& doc, size_t first = 0) {
    // Only the top-level key game is allowed; a document without it has no games.
    if (auto k = unknown_key(doc, {"game"}, "the file")) return err(syntax(*k));
    std::vector<Game> out;
    const toml::node* games = doc.get("game");
    if (!games) return out;
    const toml::array* list = games->as_array();
    if (!list) return err(syntax("`game` is not an array of tables"));
    out.reserve(list->size());
    // first offsets the numbering so a later piece in load_in_pieces names its games as the whole
    // file would.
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
    // A stamp that differs between before and after means the file changed during the read, so
    // none is returned and the library is tied to no version.
    return Loaded{std::move(*library), before == after ? after : std::nullopt};
}

namespace {

// A file read from the disk a chunk at a time, as its reader needs more of it.
class Gradual {
public:
    // None for a missing file.
    static emu_core::Result<std::optional<Gradual>, LibraryError> open(const fs::path& file) {
        // A file already larger than the cap by its reported size is refused before anything is
        // read.
        auto opened = emu_os::file::File::open_regular(file);
        if (!opened) {
            if (opened.error().not_found()) return std::optional<Gradual>();
            return err(error(LibraryError::Kind::Io, opened.error().message()));
        }
        Gradual g;
        g.file_ = std::move(*opened);
        if (auto size = g.file_.size(); size && *size > emu_os::kLibraryFileCap.bytes) return err(g.too_big());
        return std::optional<Gradual>(std::move(g));
    }
    const std::string& text() const { return text_; }
    bool ended() const { return ended_; }
    // Reads the next chunk; at the end of the file, nothing.
    emu_core::Result<void, LibraryError> more() {
        if (ended_) return emu_core::ok;
        // Room lets one byte past the cap be read, so an oversized file is caught even when its
        // size was unknown or grew: with a cap of 1000 and 990 bytes held, at most 11 more are
        // asked for.
        const uint64_t room = emu_os::kLibraryFileCap.bytes + 1 - text_.size();
        auto bytes = file_.read_up_to(std::min<uint64_t>(chunk_, room));
        if (!bytes) return err(error(LibraryError::Kind::Io, bytes.error().message()));
        // A read shorter than asked means the end of the file.
        if (bytes->size() < std::min<uint64_t>(chunk_, room)) ended_ = true;
        text_.append(bytes->begin(), bytes->end());
        if (text_.size() > emu_os::kLibraryFileCap.bytes) return err(too_big());
        // Chunks double from 32 KiB up to 1 MiB: 32, 64, 128, 256, 512, 1024 KiB.
        chunk_ = std::min<size_t>(chunk_ * 2, 1 << 20);
        return emu_core::ok;
    }
    // Reads on until the text holds `mark` at `at` or after (its place), or the file ends (npos).
    emu_core::Result<size_t, LibraryError> find(std::string_view mark, size_t at) {
        // Returns npos only once the whole file has been read without a match.
        size_t from = at;
        for (;;) {
            size_t found = text_.find(mark, from);
            if (found != std::string::npos || ended_) return found;
            // What was searched holds no mark; one may straddle the chunk to come.
            if (text_.size() >= mark.size()) from = std::max(at, text_.size() - mark.size() + 1);
            if (auto r = more(); !r) return err(std::move(r).error());
        }
    }
    // Reads on until the text holds `n` bytes or the file ends.
    emu_core::Result<void, LibraryError> reach(size_t n) {
        while (text_.size() < n && !ended_)
            if (auto r = more(); !r) return r;
        return emu_core::ok;
    }
    // Reads the rest of the file, up to the cap.
    emu_core::Result<void, LibraryError> rest() { return reach(std::string::npos); }

private:
    static LibraryError too_big() {
        return error(LibraryError::Kind::Io, fmt::format("it is too big to be {}", emu_os::kLibraryFileCap.what));
    }
    emu_os::file::File file_;
    std::string text_;
    bool ended_ = false;
    size_t chunk_ = 32 * 1024;  // the first piece comes after a small read
};

}  // namespace

// Hands games to piece in batches of about bytes of text as they are read; piece returning false
// stops early. Returns the stamp only if the file was unchanged from before opening to the end.
emu_core::Result<std::optional<FileStamp>, LibraryError> load_in_pieces(
    const fs::path& file, size_t bytes, const std::function<bool(std::vector<Game>)>& piece) {
    auto before = stamp_of(file);
    auto opened = Gradual::open(file);
    if (!opened) return err(std::move(opened).error());
    // A missing file: no games.
    if (!*opened) return stamp_of(file) == before ? before : std::nullopt;
    Gradual& in = **opened;
    const std::string& text = in.text();
    // The file's version: the same before and after it was read whole.
    auto stamp = [&]() -> std::optional<FileStamp> {
        auto after = stamp_of(file);
        return before == after ? after : std::nullopt;
    };
    // The text is checked a piece at a time: pieces are cut at plain ASCII, which no UTF-8 sequence
    // spans, so the pieces are valid exactly when the whole is.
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
    // The first bytes tell whether the text begins straight with a [[game]] line, leaving no
    // header.
    if (auto r = in.reach(mark.size()); !r) return err(std::move(r).error());
    if (!text.starts_with(mark.substr(1))) {
        auto first = in.find(mark, 0);
        if (!first) return err(std::move(first).error());
        // With no [[game]] line at all, the text is read as one piece from 0.
        from = *first == std::string::npos ? 0 : *first + 1;
        if (from != 0) {
            if (!valid(0, from)) {
                // The rest is read first so an oversized file reports its size rather than the
                // UTF-8 error.
                if (auto r = in.rest(); !r) return err(std::move(r).error());
                return err(not_utf8());
            }
            auto head = parse(std::string_view(text).substr(0, from));
            // A header that fails to parse or holds any key sends everything to the whole-text
            // read, which reports the error as load would.
            whole = !head || !head->empty();
        }
    }
    // The first piece is kept to at most 32 KiB so the first games arrive early; later pieces use
    // bytes.
    size_t want = std::min<size_t>(bytes, 32 * 1024);
    for (;;) {
        if (whole) break;
        // Everything read so far has been handed over: read more, or stop at the end.
        if (from >= text.size()) {
            if (in.ended()) break;
            if (auto r = in.more(); !r) return err(std::move(r).error());
            continue;
        }
        // Each piece ends before the first [[game]] line at least want bytes past from: with from
        // 0 and want 32768, a mark whose newline is at 39999 cuts at 40000.
        auto at = in.find(mark, from + want);
        if (!at) return err(std::move(at).error());
        size_t cut = *at == std::string::npos ? text.size() : *at + 1;
        if (!valid(from, cut)) {
            whole = true;  // the whole text tells which error comes first
            break;
        }
        auto doc = parse(std::string_view(text).substr(from, cut - from));
        if (!doc) {
            whole = true;
            break;
        }
        // Numbering from handed keeps error messages as in the whole file.
        auto games = games_of(*doc, handed);
        if (!games) {
            whole = true;
            break;
        }
        from = cut;
        want = bytes;
        handed += games->size();
        // Empty batches are not handed over; stopping early still returns the stamp.
        if (!games->empty() && !piece(std::move(*games))) return stamp();
    }
    // The whole text is parsed again; the games already handed over are skipped and only the rest
    // are given.
    if (whole) {
        if (auto r = in.rest(); !r) return err(std::move(r).error());
        if (!unicode::valid_utf8(text)) return err(not_utf8());
        auto games = games_of_text(text);
        if (!games) return err(std::move(games).error());
        if (games->size() > handed) {
            std::vector<Game> rest(std::make_move_iterator(games->begin() + static_cast<std::ptrdiff_t>(handed)),
                                   std::make_move_iterator(games->end()));
            // piece's answer is not checked, as these are the last games.
            piece(std::move(rest));
        }
    }
    return stamp();
}

emu_core::Result<Library, LibraryError> Library::load(const fs::path& file) { return library::load(file); }

emu_core::Result<std::string, LibraryError> to_text(const std::vector<Game>& games) {
    return to_text({std::span<const Game>(games)});
}

emu_core::Result<std::string, LibraryError> to_text(std::initializer_list<std::span<const Game>> lists) {
    // Games are separated by blank lines; optional keys are written only when set.
    std::string out = kFileHeader;
    out += "\n\n";
    bool any = false;
    auto fail = [](std::string_view what) { return err(error(LibraryError::Kind::Unwritable, std::string(what))); };
    for (std::span<const Game> games : lists) {
        for (const auto& g : games) {
            // Unstorable games are left out without an error.
            if (!storable(g)) continue;
            auto path = toml_string(g.path.native());
            auto title = toml_string(g.title);
            if (!path || !title) return fail("a text is not valid UTF-8");
            if (any) out += '\n';
            any = true;
            out += "[[game]]\n";
            out += "path = " + *path + "\n";
            out += fmt::format("platform = \"{}\"\n", rom_info::key(g.platform));
            // Eight uppercase hex digits, zero-padded: 0x1A2B gives "00001A2B", which read_game
            // parses back.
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
            // A zero play time is left out; read_game reads the missing key as zero.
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
    }
    // An empty library still writes the game key as an empty array, which games_of reads back as
    // no games.
    if (!any) out += "game = []\n";
    return out;
}

// Device, inode, size and nanosecond modification time; two stamps are equal only if all five
// match. None if stat fails, as for a missing file.
std::optional<FileStamp> stamp_of(const fs::path& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace kivrel::library
