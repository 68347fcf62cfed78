#include "emu_guide/json.hpp"

#include <set>
#include <vector>

namespace emu_guide {

std::optional<Json> parse_strict(std::string_view text) {
    // The parser would end the text at a NUL byte, which JSON has nowhere.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // The parser stacks every level it enters, even of values it is told to discard.
    if (emu_core::json_depth::exceeds(text, MAX_DEPTH)) return std::nullopt;
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    auto check = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: keys.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            default: break;
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), check, false);
    if (duplicate || value.is_discarded()) return std::nullopt;
    return value;
}

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace emu_guide
