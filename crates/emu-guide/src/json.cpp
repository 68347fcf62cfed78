#include "emu_guide/json.hpp"

#include <set>
#include <vector>

namespace emu_guide {

std::optional<Json> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> keys;
    bool duplicate = false, deep = false;
    auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::array_start:
                // Deeper values are not even built: copying and writing them would recurse per level.
                if (depth >= MAX_DEPTH) deep = true;
                return !deep;
            case Json::parse_event_t::object_start:
                if (depth >= MAX_DEPTH) deep = true;
                keys.emplace_back();
                return !deep;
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
    if (duplicate || deep || value.is_discarded()) return std::nullopt;
    return value;
}

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace emu_guide
