// Catalog texts into offers: the two entry readers, which download an entry offers, hidden keys,
// verdicts, and the name helpers.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "emu_guide/json.hpp"
#include "emu_os/fetch.hpp"
#include "game_db/unicode.hpp"
#include "store/store.hpp"

namespace kivrel::store {

using Json = nlohmann::ordered_json;
namespace unicode = kivrel::unicode;

// Two-letter prefix of a source. It starts each offer key and names the source's folder in
// install_dir, so changing it would orphan installed games and break the hidden and verdict keys.
// Any source other than HomebrewHub gets "udb".
std::string_view prefix(Source s) { return s == Source::HomebrewHub ? "hh" : "udb"; }
std::string_view display_name(Source s) { return s == Source::HomebrewHub ? "Homebrew Hub" : "Universal-DB"; }
std::string_view cache_file(Source s) {
    return s == Source::HomebrewHub ? "homebrew-hub.json" : "universal-db.json";
}

// Maps a catalog type tag to a kind. An absent or unrecognised tag counts as a game, and both
// "tool" and "homebrew" become Tool.
Kind from_typetag(std::optional<std::string_view> typetag) {
    if (!typetag) return Kind::Game;
    if (*typetag == "demo") return Kind::Demo;
    if (*typetag == "music") return Kind::Music;
    if (*typetag == "tool" || *typetag == "homebrew") return Kind::Tool;
    return Kind::Game;
}

// The offer's identity across catalogs: the source prefix and the slug joined by a colon, as in
// "hh:" followed by the slug. hidden() and the verdict table both look offers up by it.
std::string Offer::key() const { return fmt::format("{}:{}", prefix(source), slug); }

// Keys of offers that parse() drops. hidden() searches this list with std::binary_search, so the
// entries must stay sorted in plain byte order; an entry out of order can silently stop matching.
const std::vector<std::string_view> HIDDEN = {
    "hh:benjamin-bluemchen-2",
    "hh:bounced-5",
    "hh:bounced-5-trainer",
    "hh:dangan-gb-4",
    "hh:denki-blocks",
    "hh:harvest-moon-3",
    "hh:hs-gbc-intro-1",
    "hh:jet-set-willy-v2-beta-2",
    "hh:pooh-and-tigger-hunny-safari-7",
    "hh:prince-naseem-boxing-one-giant-moo",
    "hh:shantae-8",
    "hh:test-menu-v1-2-5",
    "hh:tonka-construction-site-6",
    "hh:true-lies-1",
    "hh:vip",
    "hh:vip-5",
    "hh:wwf-betrayal-5-are-you-real",
    "udb:3d-pinball---space-cadet",
    "udb:3dscookieclicker",
    "udb:balatro3ds",
    "udb:bart-bash",
    "udb:bugdom",
    "udb:cro-mag-rally",
    "udb:ctgp-7-downloader",
    "udb:ctrquake",
    "udb:ddlc-love",
    "udb:devilutionx",
    "udb:dungeons-of-daggorath-3ds",
    "udb:eduke3d",
    "udb:emerald-online-3ds",
    "udb:geometry-dash-3ds",
    "udb:halo-renewed-solitude",
    "udb:halo-revamped",
    "udb:ioquake3ds",
    "udb:lego-island",
    "udb:level256-installer",
    "udb:mario-kart-64-3ds",
    "udb:off",
    "udb:omnispeak-3ds",
    "udb:opentitus-3ds",
    "udb:papas-pizzeria",
    "udb:postal-1-3ds",
    "udb:prboom",
    "udb:prboom3ds",
    "udb:quake2ctr",
    "udb:raptor-ds3ds",
    "udb:sonic-1--2",
    "udb:sonic-cd",
    "udb:sonic-mania",
    "udb:super-photo-studio",
    "udb:thextech",
    "udb:xash3ds",
    "udb:xrick-3ds",
    "udb:yet-another-mario-kart-clone-3ds",
    "udb:zelda-alttp-3ds",
    "udb:zelda-tmc-3ds",
};

bool hidden(std::string_view key) { return std::binary_search(HIDDEN.begin(), HIDDEN.end(), key); }

// ---- Names -------------------------------------------------------------------------------------------

namespace {

// Lower-cases only ASCII letters; every other byte, including those of UTF-8 sequences, passes
// through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The last "/"-separated component.
std::string_view last_component(std::string_view name) {
    size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The text after the last dot of the last component, without the dot. A component with no dot, or
// whose only dot leads it as in ".gb", yields none.
std::optional<std::string_view> extension_of(std::string_view name) {
    std::string_view c = last_component(name);
    size_t dot = c.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return c.substr(dot + 1);
}

bool has_word(const std::vector<std::string>& ws, std::string_view w) {
    return std::find(ws.begin(), ws.end(), w) != ws.end();
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Turns any text into a name usable as one path component. Invalid UTF-8 is first repaired
// lossily, and every character that is not a letter, digit, space, dot, underscore, dash or
// parenthesis becomes "_". The ends are then trimmed and leading dots removed: "../x" becomes
// ".._x" and then "_x", while "..." becomes empty, which callers treat as unusable.
std::string safe_name(std::string_view text) {
    std::string valid = unicode::valid_utf8(text) ? std::string(text) : unicode::lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size();) {
        char32_t c = unicode::next(valid, i);
        bool keep = unicode::is_alnum(c) || c == U' ' || c == U'.' || c == U'_' || c == U'-' || c == U'(' || c == U')';
        if (keep)
            unicode::append(out, c);
        else
            out += '_';
    }
    std::string trimmed(unicode::trim(out));
    // Dropping leading dots keeps the result from ever being "." or "..".
    size_t dots = trimmed.find_first_not_of('.');
    return dots == std::string::npos ? std::string() : trimmed.substr(dots);
}

// The last "/"-separated component passed through safe_name, or none when nothing usable is left.
std::optional<std::string> file_name(std::string_view text) {
    std::string s = safe_name(last_component(text));
    if (s.empty()) return std::nullopt;
    return s;
}

// Splits a name's stem (its last component without the final extension) into runs of ASCII letters
// and digits; every other byte separates runs. For example, "Game-3DS_v1.zip" gives "Game", "3DS"
// and "v1". Case is kept, so the scorers lower-case names before calling.
std::vector<std::string> words(std::string_view name) {
    std::string_view c = last_component(name);
    if (c == "..") return {};
    size_t dot = c.rfind('.');
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? c : c.substr(0, dot);
    std::vector<std::string> out;
    std::string run;
    for (char ch : stem) {
        bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (alnum) {
            run += ch;
        } else if (!run.empty()) {
            out.push_back(std::move(run));
            run.clear();
        }
    }
    if (!run.empty()) out.push_back(std::move(run));
    return out;
}

// The Game Boy family platform named by the file's extension, compared case-insensitively. Any
// other extension, or none, yields none.
std::optional<Platform> platform_of_file(std::string_view name) {
    auto ext = extension_of(name);
    if (!ext) return std::nullopt;
    std::string e = ascii_lower(*ext);
    if (e == "gb") return Platform::Gb;
    if (e == "gbc" || e == "cgb") return Platform::Gbc;
    if (e == "gba" || e == "agb") return Platform::Gba;
    return std::nullopt;
}

// Scores a DS download by its name. The first value says whether the name is a candidate at all
// (.nds, .zip or .7z); the second ranks it. For example, "mygame-nds.nds" gets 1 for the extension
// plus 1 for the word "nds", total 2, while "emulator_fat.zip" gets +2 and -2, total 0.
std::pair<bool, int32_t> download_score_ds(std::string_view name, bool also_3ds) {
    std::string n = ascii_lower(name);
    std::string_view v = n;
    if (!v.ends_with(".nds") && !v.ends_with(".zip") && !v.ends_with(".7z")) return {false, 0};
    auto ws = words(v);
    // For an entry that also lists 3DS, names marking a 3DS build are refused outright, leaving
    // them to the 3DS scorer. The -3 below therefore only ever applies when also_3ds is false.
    if (also_3ds && (has_word(ws, "3dsx") || has_word(ws, "3ds") || has_word(ws, "cia"))) return {false, 0};
    int32_t score = 0;
    if (v.ends_with(".nds")) score += 1;
    if (contains(v, "emulator")) score += 2;
    if (has_word(ws, "fat")) score -= 2;
    if (has_word(ws, "nds")) score += 1;
    if (has_word(ws, "3ds")) score -= 3;
    if (contains(v, "nosound") || contains(v, "no-sound")) score -= 1;
    return {true, score};
}

// Scores a 3DS download. A loose .3dsx (20) beats a loose .cia (10), and both beat any archive. An
// archive scores twice a word balance plus 1 for zip, at most 7: "game-3ds.zip" gives 2*1+1 = 3,
// and "game-win-3ds.7z" gives 2*(1-3) = -4.
std::pair<bool, int32_t> download_score_3ds(std::string_view name) {
    std::string n = ascii_lower(name);
    std::string_view v = n;
    if (v.ends_with(".3dsx")) return {true, 20};
    if (v.ends_with(".cia")) return {true, 10};
    bool zip = v.ends_with(".zip");
    if (!zip && !v.ends_with(".7z")) return {false, 0};
    static constexpr std::string_view OTHERS[] = {"pc",  "mac",   "nds",   "ps3",   "psp",    "wii",     "win",
                                                  "x64", "x86",   "vita",  "wiiu",  "linux",  "macos",   "win32",
                                                  "win64", "switch", "android", "windows", "gamecube"};
    auto ws = words(v);
    int32_t base = 0;
    if (has_word(ws, "3dsx")) base += 2;
    if (has_word(ws, "3ds")) base += 1;
    if (has_word(ws, "cia")) base -= 1;
    if (std::any_of(std::begin(OTHERS), std::end(OTHERS), [&](std::string_view o) { return has_word(ws, o); }))
        base -= 3;
    // Doubling the word balance lets the zip bonus break ties between archives without outweighing
    // a single word.
    return {true, 2 * base + (zip ? 1 : 0)};
}

// ---- JSON reading rules --------------------------------------------------------------------------------

namespace {

// A member of an object, or null when the value is not an object or lacks the name. This lets
// readers chain lookups on any JSON value without checking its type first.
const Json* member(const Json& v, const char* name) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

// A string value, trimmed. A missing, non-string or blank value yields none.
std::optional<std::string> text(const Json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    std::string t(unicode::trim(v->get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
}

// Accepts either one string or an array of them. Non-string and blank elements are skipped.
std::vector<std::string> strings(const Json* v) {
    std::vector<std::string> out;
    if (!v) return out;
    if (v->is_array()) {
        for (const Json& e : *v)
            if (auto t = text(&e)) out.push_back(std::move(*t));
    } else if (auto t = text(v)) {
        out.push_back(std::move(*t));
    }
    return out;
}

// Joins developer names with ", ". Each name is given either as a string or as an object's "name";
// a single value is read like a one-element array.
std::string developers(const Json* v) {
    std::vector<std::string> names;
    auto add = [&](const Json& e) {
        const Json* s = e.is_string() ? &e : member(e, "name");
        if (auto t = text(s)) names.push_back(std::move(*t));
    };
    if (v) {
        if (v->is_array())
            for (const Json& e : *v) add(e);
        else
            add(*v);
    }
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// Upper-cases the first character (full mapping).
std::string capitalised(std::string_view tag) {
    if (tag.empty()) return {};
    size_t i = 0;
    char32_t first = unicode::next(tag, i);
    std::string out;
    // The full upper-case mapping can give several characters for one, so all of them are
    // appended.
    for (char32_t c : unicode::upper(first)) unicode::append(out, c);
    out += tag.substr(i);
    return out;
}

// Keeps at most four tags, in input order. It skips blanks, tags with a colon or any digit, tags
// containing "jam", "compo" or "showdown", and tags with a whole word "ai" between dashes or
// spaces. Duplicates are found case-insensitively and the first spelling wins. For example,
// "Puzzle", "puzzle", "ai-art", "rain" give "Puzzle" and "Rain".
std::vector<std::string> tidy_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& raw : tags) {
        if (out.size() == 4) break;
        std::string trimmed(unicode::trim(raw));
        std::string low = unicode::to_lower(trimmed);
        if (low.empty() || contains(low, ":") ||
            std::any_of(low.begin(), low.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            contains(low, "jam") || contains(low, "compo") || contains(low, "showdown"))
            continue;
        bool ai = false;
        size_t start = 0;
        // Running to size() inclusive checks the last word too. Only whole words count, so "rain"
        // does not match "ai".
        for (size_t i = 0; i <= low.size(); ++i) {
            if (i == low.size() || low[i] == '-' || low[i] == ' ') {
                if (std::string_view(low).substr(start, i - start) == "ai") ai = true;
                start = i + 1;
            }
        }
        if (ai || !seen.insert(low).second) continue;
        out.push_back(capitalised(trimmed));
    }
    return out;
}

bool is_link(std::string_view s) {
    return (s.starts_with("http://") && s.size() > 7) || (s.starts_with("https://") && s.size() > 8);
}

std::optional<std::string> first_link(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates)
        if (is_link(c)) return c;
    return std::nullopt;
}

// Applies the same HTTPS-only rule the downloads use, to drop addresses the downloader would
// refuse later.
bool takes(std::string_view url) { return emu_os::fetch::takes(emu_os::fetch::Allow::HttpsOnly, url); }

// A path under an entry's prefix as an address, every piece percent-encoded.
std::string address(std::string_view prefix_address, std::string_view path) {
    std::string out(prefix_address);
    out += '/';
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        // Each piece between slashes is encoded on its own while the slashes stay, so a screenshot
        // "shots/a b.png" keeps its folder.
        out += boxart::encode(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// Only a JSON true counts; the string "true" or the number 1 does not.
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// Reads one Homebrew Hub entry into a Game Boy family offer, or none. Slug and basepath must both
// be strings. The download is the first playable file with a known extension that is marked
// default, or else the first playable one with a known extension. Its address and the screenshot
// addresses are built under base/static/basepath/entries/slug.
std::optional<Offer> homebrew_hub_offer(const Json& e, std::string_view base) {
    const Json* slug = member(e, "slug");
    const Json* basepath = member(e, "basepath");
    if (!slug || !slug->is_string() || !basepath || !basepath->is_string()) return std::nullopt;
    Offer o;
    o.slug = slug->get<std::string>();
    std::string entry_prefix =
        fmt::format("{}/static/{}/entries/{}", base, basepath->get_ref<const std::string&>(), boxart::encode(o.slug));

    const Json* files = member(e, "files");
    if (!files || !files->is_array()) return std::nullopt;
    const Json* chosen = nullptr;
    const Json* fallback = nullptr;
    for (const Json& f : *files) {
        const Json* name = member(f, "filename");
        if (!is_true(member(f, "playable")) || !name || !name->is_string() ||
            !platform_of_file(name->get_ref<const std::string&>()))
            continue;
        if (!fallback) fallback = &f;
        if (is_true(member(f, "default"))) {
            chosen = &f;
            break;
        }
    }
    if (!chosen) chosen = fallback;
    if (!chosen) return std::nullopt;
    const std::string& filename = (*chosen)["filename"].get_ref<const std::string&>();

    // An explicit platform wins over the file's extension. An explicit one other than GB, GBC or
    // GBA drops the entry.
    if (const Json* p = member(e, "platform"); p && p->is_string()) {
        const std::string& s = p->get_ref<const std::string&>();
        if (s == "GB")
            o.platform = Platform::Gb;
        else if (s == "GBC")
            o.platform = Platform::Gbc;
        else if (s == "GBA")
            o.platform = Platform::Gba;
        else
            return std::nullopt;
    } else {
        // The loop only chose files whose extension gives a platform, so this value is present.
        o.platform = *platform_of_file(filename);
    }

    for (const auto& shot : strings(member(e, "screenshots"))) o.pictures.push_back(address(entry_prefix, shot));
    o.url = address(entry_prefix, filename);
    // The address keeps the catalog's path, but the local file name is only its last component
    // passed through safe_name. An entry left with no usable name is dropped.
    auto file = file_name(filename);
    if (!file) return std::nullopt;
    o.file = std::move(*file);

    o.title = text(member(e, "title")).value_or(o.slug);
    o.developers = developers(member(e, "developer"));
    o.description = text(member(e, "description")).value_or("");
    o.tags = tidy_tags(strings(member(e, "tags")));
    o.added = text(member(e, "firstadded_date")).value_or("");
    o.licence = text(member(e, "license"));
    // Either licence field counts, "license" first.
    if (!o.licence) o.licence = text(member(e, "gameLicense"));
    // The website is the first http(s) link among the website values, then the repository values.
    auto links = strings(member(e, "website"));
    for (auto& r : strings(member(e, "repository"))) links.push_back(std::move(r));
    o.website = first_link(links);
    o.source = Source::HomebrewHub;
    const Json* tag = member(e, "typetag");
    // A non-string typetag counts as absent, so the offer becomes a game.
    o.kind = from_typetag(tag && tag->is_string() ? std::optional<std::string_view>(tag->get_ref<const std::string&>())
                                                  : std::nullopt);
    return o;
}

// The best candidate download by a score rule; the first of equal scores.
template <class Score>
std::optional<std::pair<std::string, std::string>> best_download(
    const std::vector<std::pair<std::string, std::string>>& candidates, Score score) {
    std::optional<std::pair<std::string, std::string>> best;
    int32_t best_score = 0;
    for (const auto& c : candidates) {
        auto [ok, s] = score(c.first);
        if (!ok) continue;
        // A candidate its rule refuses is skipped. The first accepted candidate is taken whatever
        // its score, even a negative one, and later ones replace it only with a strictly higher
        // score. So scores -1, 2, 2 pick the second candidate.
        if (!best || s > best_score) {
            best = c;
            best_score = s;
        }
    }
    return best;
}

// Reads one Universal-DB entry into a DS or 3DS offer, or none. It needs the category "game", a
// string slug, an object of downloads, and at least one download the chosen system's scorer
// accepts.
std::optional<Offer> universal_db_offer(const Json& e) {
    auto categories = strings(member(e, "categories"));
    if (std::find(categories.begin(), categories.end(), "game") == categories.end()) return std::nullopt;
    auto systems = strings(member(e, "systems"));
    bool ds = std::find(systems.begin(), systems.end(), "DS") != systems.end();
    bool n3ds = std::find(systems.begin(), systems.end(), "3DS") != systems.end();

    const Json* slug = member(e, "slug");
    const Json* downloads = member(e, "downloads");
    if (!slug || !slug->is_string() || !downloads || !downloads->is_object()) return std::nullopt;

    // (name, trimmed url) in the catalog's order.
    std::vector<std::pair<std::string, std::string>> candidates;
    // Download keys are the names that get scored and become the file name. URLs are trimmed and
    // kept only if the fetch rule takes them; the order is the catalog's, since the document is
    // read as ordered JSON.
    for (auto it = downloads->begin(); it != downloads->end(); ++it) {
        const Json* url = member(it.value(), "url");
        if (!url || !url->is_string()) continue;
        std::string u(unicode::trim(url->get_ref<const std::string&>()));
        if (u.empty() || !takes(u)) continue;
        candidates.emplace_back(it.key(), std::move(u));
    }

    Offer o;
    std::optional<std::pair<std::string, std::string>> chosen;
    // DS is tried first. Only when DS is not listed, or no DS download qualifies, does a 3DS entry
    // get its 3DS download, and the platform is overwritten to match.
    if (ds) {
        chosen = best_download(candidates, [&](std::string_view n) { return download_score_ds(n, n3ds); });
        o.platform = Platform::Nds;
    }
    if (!chosen && n3ds) {
        chosen = best_download(candidates, [](std::string_view n) { return download_score_3ds(n); });
        o.platform = Platform::N3ds;
    }
    if (!chosen) return std::nullopt;

    o.slug = slug->get<std::string>();
    // Screenshots come first, then the main image, and cover_of tries them in this order. Any
    // address the fetch rule refuses is dropped.
    if (const Json* shots = member(e, "screenshots"); shots && shots->is_array()) {
        for (const Json& s : *shots)
            if (auto u = text(member(s, "url"))) o.pictures.push_back(std::move(*u));
    }
    if (auto image = text(member(e, "image"))) o.pictures.push_back(std::move(*image));
    std::erase_if(o.pictures, [](const std::string& u) { return !takes(u); });

    o.url = chosen->second;
    o.file = safe_name(last_component(chosen->first));
    if (o.file.empty()) return std::nullopt;

    o.title = text(member(e, "title")).value_or(o.slug);
    o.developers = text(member(e, "author")).value_or("");
    // long_description is preferred over description; a blank one falls through to the next.
    o.description = text(member(e, "long_description")).value_or(text(member(e, "description")).value_or(""));
    o.added = text(member(e, "created")).value_or("");
    o.licence = text(member(e, "license_name"));
    std::vector<std::string> links;
    if (auto w = text(member(e, "website"))) links.push_back(std::move(*w));
    if (auto s = text(member(e, "source"))) links.push_back(std::move(*s));
    for (auto& u : strings(member(e, "urls"))) links.push_back(std::move(u));
    o.website = first_link(links);
    o.source = Source::UniversalDb;
    o.kind = Kind::Game;
    return o;
}

}  // namespace

// Uses the address from homebrew_hub(); the three-argument form lets a caller give another.
Result<std::vector<Offer>> parse(std::string_view text, Source source) {
    return parse(text, source, homebrew_hub());
}

// Turns a catalog text into offers in catalog order, and duplicate JSON keys keep their last
// value. Homebrew Hub sends an object whose "entries" list holds the games; Universal-DB sends a
// bare list. Entries that cannot be read, lack a usable slug or have a hidden key are skipped. An
// entry with a verdict is kept only if the verdict is "ok", and is then marked checked; one with
// no verdict is kept unchecked.
Result<std::vector<Offer>> parse(std::string_view text, Source source, std::string_view homebrew_hub) {
    const auto& verdict_map = verdicts::VERDICTS();
    std::string why;
    auto read = emu_guide::parse_ordered(text, emu_guide::Repeated::LastWins, &why);
    if (!read) return emu_core::err(Error::caused("the catalog is not JSON", Error::of(why)));
    const Json doc = std::move(*read);
    const Json* list = source == Source::HomebrewHub ? member(doc, "entries") : &doc;
    if (!list || !list->is_array())
        return emu_core::err(Error::of(fmt::format("{} sent no list of games", display_name(source))));

    std::vector<Offer> out;
    for (const Json& e : *list) {
        auto o = source == Source::HomebrewHub ? homebrew_hub_offer(e, homebrew_hub) : universal_db_offer(e);
        if (!o) continue;
        // An empty safe slug would install into the catalog's shared folder.
        if (safe_name(o->slug).empty()) continue;
        std::string key = o->key();
        if (hidden(key)) continue;
        if (auto v = verdict_map.find(key); v != verdict_map.end()) {
            if (v->second != "ok") continue;
            o->checked = true;
        }
        out.push_back(std::move(*o));
    }
    return out;
}

}  // namespace kivrel::store
