#include "emu_mkxp/run.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace emu_mkxp::run {

std::optional<Run> Run::read(const std::filesystem::path& folder) {
    std::ifstream in(folder / "run.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto game = doc.find("game");
    auto saves = doc.find("saves");
    if (game == doc.end() || !game->is_string() || saves == doc.end() || !saves->is_string()) return std::nullopt;
    Run run;
    run.game = std::filesystem::path(game->get<std::string>());
    run.saves = saves->get<std::string>();
    if (auto pre = doc.find("preload"); pre != doc.end() && pre->is_array())
        for (const auto& v : *pre)
            if (v.is_string()) run.preload.push_back(v.get<std::string>());
    return run;
}

}  // namespace emu_mkxp::run
