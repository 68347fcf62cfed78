/*
 * Turns a game's mkxp.json, which may contain comments and trailing commas, into the settings the
 * private player runs with. clean strips comments and closing commas outside strings, and
 * config::game_settings checks the nesting depth before parsing the result as an ordered object.
 * player_settings then sets the played folder, a default renderer and frameSkip. Its preload list
 * starts with the bridge, followed by the game's own preload scripts and, for a run, the run's
 * scripts and save location. The free game_settings reads the file from a game folder and gives
 * nothing when the file is missing or invalid.
 */
#include "emu_mkxp/config.hpp"


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "emu_core/json_depth.hpp"
#include "emu_core/utf8.hpp"
#include "emu_os/file.hpp"
#include "text.hpp"

namespace emu_mkxp::config {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using emu_core::err;

namespace {

// The next character after i that is not white space, or 0 at the end.
char32_t next_visible(std::string_view s, size_t i) {
    // When decode leaves j where it was, one byte is skipped, so the loop always moves forward.
    while (i < s.size()) {
        size_t j = i;
        char32_t c = emu_core::utf8::decode(s, j);
        if (j == i) j = i + 1;
        if (!emu_core::utf8::is_space(c)) return c;
        i = j;
    }
    return 0;
}

emu_core::Result<std::string, std::string> utf8_path(const fs::path& p) {
    if (!emu_core::utf8::valid(p.native())) return err(fmt::format("{} is not a UTF-8 path", text::lossy(p.native())));
    return p.native();
}

}  // namespace

// Works byte by byte outside strings. For example, [1, 2,] becomes [1, 2], while "a//b" inside
// quotes is kept unchanged.
std::string clean(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_string = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (in_string) {
            out += c;
            // A backslash copies the next byte too, so an escaped quote does not end the string.
            if (c == '\\' && i + 1 < s.size()) out += s[++i];
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            size_t nl = s.find('\n', i);
            // A line comment with no line feed after it drops the rest of the text.
            if (nl == std::string_view::npos) break;
            // The loop's ++i then lands on the line feed, which is copied.
            i = nl - 1;  // the line feed is kept
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t close = s.find("*/", i + 2);
            if (close == std::string_view::npos) break;
            i = close + 1;
        } else if (c == ',') {
            // A comma is dropped only when the next visible character closes an object or array; a
            // comma at the very end is kept.
            char32_t next = next_visible(s, i + 1);
            if (next != U'}' && next != U']') out += c;
        } else {
            out += c;
        }
    }
    return out;
}

emu_core::Result<json, std::string> game_settings(std::string_view text) {
    std::string cleaned = clean(text);
    // The parser would stack every level before any limit of ours could act.
    if (emu_core::json_depth::exceeds(cleaned))
        return err(fmt::format("mkxp.json is not valid JSON: {}", emu_core::json_depth::TOO_DEEP));
    json doc;
    try {
        doc = json::parse(cleaned);
    } catch (const json::parse_error& e) {
        return err(fmt::format("mkxp.json is not valid JSON: {}", e.what()));
    }
    // A valid document whose top level is an array or a scalar is rejected.
    if (!doc.is_object()) return err(std::string("mkxp.json is not a JSON object"));
    return doc;
}

// Without game text, the settings start from an empty object.
emu_core::Result<std::string, std::string> player_settings(const std::optional<std::string>& game,
                                                           const fs::path& played, const fs::path& bridge,
                                                           const std::optional<std::pair<fs::path, run::Run>>& run) {
    json object = json::object();
    if (game) {
        auto read = game_settings(*game);
        if (!read) return err(std::move(read).error());
        object = std::move(read.value());
    }
    auto folder = utf8_path(played);
    if (!folder) return err(std::move(folder).error());
    object["gameFolder"] = *folder;
    if (!object.contains("renderer")) object["renderer"] = 2;
    object["frameSkip"] = true;

    auto bridge_text = utf8_path(bridge);
    if (!bridge_text) return err(std::move(bridge_text).error());
    json preload = json::array({*bridge_text});
    // The game's entries follow the bridge only when they form an array; any other value is
    // dropped.
    if (auto it = object.find("preloadScript"); it != object.end()) {
        if (it->is_array())
            for (const auto& v : *it) preload.push_back(v);
        // The last key takes the removed key's place.
        json moved = json::object();
        std::string removed = "preloadScript";
        std::string last;
        for (auto& item : object.items()) last = item.key();
        for (auto& [k, v] : object.items()) {
            if (k == removed) {
                if (last != removed) moved[last] = object[last];
            } else if (k != last) {
                moved[k] = v;
            }
        }
        object = std::move(moved);
    }
    if (run) {
        // The run's scripts are joined to the run folder and come after the game's.
        for (const auto& p : run->second.preload) {
            auto joined = utf8_path(run->first / p);
            if (!joined) return err(std::move(joined).error());
            preload.push_back(*joined);
        }
        auto org = object.find("dataPathOrg");
        // The game's own dataPathOrg is kept only when it is a non-empty string; otherwise it
        // becomes "mkxp-z".
        bool own = org != object.end() && org->is_string() && !org->get<std::string>().empty();
        object["dataPathOrg"] = own ? org->get<std::string>() : std::string("mkxp-z");
        object["dataPathApp"] = run->second.saves;
    }
    object["preloadScript"] = std::move(preload);
    // Indented by two spaces with non-ASCII text left as is; invalid UTF-8 is replaced rather than
    // thrown.
    return object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace emu_mkxp::config

namespace emu_mkxp {

std::optional<nlohmann::ordered_json> game_settings(const std::filesystem::path& game_folder) {
    // The read is capped at kPlayerTextCap. A missing, unreadable or invalid file all give
    // nullopt, so callers cannot tell these cases apart.
    auto bytes = emu_os::file::read_regular(game_folder / "mkxp.json", text::kPlayerTextCap);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    auto read = config::game_settings(text);
    if (!read) return std::nullopt;
    return std::move(read.value());
}

}  // namespace emu_mkxp
