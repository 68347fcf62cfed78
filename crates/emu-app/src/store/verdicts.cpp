// The built-in compatibility verdicts: a TOML table embedded at build time, read once.

#include <mutex>
#include <toml++/toml.h>

#include "store/store.hpp"

namespace kivrel::store::verdicts {

Map read(std::string_view text) {
    Map out;
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error&) {
        return {};
    }
    const toml::table* table = doc["verdicts"].as_table();
    if (!table) return {};
    for (const auto& [key, value] : *table) {
        const auto* s = value.as_string();
        if (!s) return {};
        out.emplace(std::string(key.str()), s->get());
    }
    return out;
}

const Map& VERDICTS() {
    static std::once_flag once;
    static Map map;
    std::call_once(once, [] { map = read(TEXT); });
    return map;
}

}  // namespace kivrel::store::verdicts
