/*
 * Reads and writes a run's run.json, which holds a game path, a save folder name and a list of
 * preload scripts. read caps the file at 1 MiB, refuses nesting that emu_core::json_depth reports
 * as too deep, and refuses a document without string "game" and "saves" values. write refuses a
 * game path that is not UTF-8, creates the folder and replaces run.json atomically with text().
 * The two save_folder functions join a base folder with the settings' dataPathOrg and dataPathApp,
 * and text_of treats a missing, non-string or empty value as absent.
 */
#include "emu_mkxp/run.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "emu_core/json_depth.hpp"
#include "emu_core/utf8.hpp"
#include "emu_os/file.hpp"
#include "text.hpp"

namespace emu_mkxp::run {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {
std::optional<std::string> text_of(const json& settings, const char* key) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    std::string s = it->get<std::string>();
    // An empty string counts as absent, so "dataPathOrg": "" falls back to "mkxp-z" in
    // Run::save_folder.
    if (s.empty()) return std::nullopt;
    return s;
}
}  // namespace

std::optional<Run> Run::read(const fs::path& folder) {
    // Two names of a run: a few hundred bytes.
    auto bytes = emu_os::file::read_regular(folder / "run.json", {1 << 20, "a run file"});
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (emu_core::json_depth::exceeds(text)) return std::nullopt;
    // With exceptions off, malformed text yields a discarded value rather than throwing, and
    // comments are not accepted here.
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto game = doc.find("game");
    auto saves = doc.find("saves");
    if (game == doc.end() || !game->is_string() || saves == doc.end() || !saves->is_string()) return std::nullopt;
    Run run;
    run.game = fs::path(game->get<std::string>());
    run.saves = saves->get<std::string>();
    // A "preload" that is not an array leaves the list empty, and non-string entries are skipped,
    // so ["a.rb", 3, "b.rb"] reads as a.rb and b.rb.
    if (auto pre = doc.find("preload"); pre != doc.end() && pre->is_array())
        for (const auto& v : *pre)
            if (v.is_string()) run.preload.push_back(v.get<std::string>());
    return run;
}

std::string Run::text() const {
    json o = json::object();
    o["game"] = game.native();
    o["preload"] = preload;
    o["saves"] = saves;
    // ordered_json keeps insertion order, so keys come out as game, preload, saves, indented by
    // two. The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
    return o.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

emu_core::Result<void, emu_os::IoError> Run::write(const fs::path& folder) const {
    // Checked before anything is written, because dump would otherwise store a changed path that
    // no longer names the game.
    if (!emu_core::utf8::valid(game.native()))
        return emu_core::err(emu_os::IoError::with_text(
            EINVAL, fmt::format("{} is not a UTF-8 path", text::lossy(game.native()))));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return emu_core::err(emu_os::IoError::from_errno(ec.value()));
    std::string t = text();
    return emu_os::file::write_atomic(folder / "run.json",
                                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
}

fs::path Run::save_folder(const json* settings, const fs::path& base) const {
    std::optional<std::string> org = settings ? text_of(*settings, "dataPathOrg") : std::nullopt;
    // With dataPathOrg "Studio" and saves "Random 7" this gives base/Studio/Random 7. With null
    // settings or no usable org it gives base/mkxp-z/Random 7.
    return base / org.value_or("mkxp-z") / saves;
}

std::optional<fs::path> save_folder(const json& settings, const fs::path& base) {
    auto app = text_of(settings, "dataPathApp");
    // Without dataPathApp there is no save folder. The org level is optional and is left out when
    // it is absent.
    if (!app) return std::nullopt;
    fs::path folder = base;
    if (auto org = text_of(settings, "dataPathOrg")) folder /= *org;
    return folder / *app;
}

}  // namespace emu_mkxp::run
