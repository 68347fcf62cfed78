#pragma once
// Helpers for describing TOML documents in error messages. Internal to the settings and
// bindings readers (it brings in toml++).

#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace kivrel::settings::toml_read {

// "line 3, column 7" of where a node or key starts.
inline std::string where(const toml::source_region& r) {
    return fmt::format("line {}, column {}", r.begin.line, r.begin.column);
}

// "a string", "an integer", ... for what a node holds.
inline std::string_view kind_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        default: return "nothing";
    }
}

// "`a`, `b`, `c`".
inline std::string name_list(std::initializer_list<std::string_view> names) {
    std::string out;
    for (auto n : names) {
        if (!out.empty()) out += ", ";
        out += '`';
        out += n;
        out += '`';
    }
    return out;
}

// The description of a syntax error: the reader's text with its position.
inline std::string describe(const toml::parse_error& e) {
    return fmt::format("{}: {}", where(e.source()), e.description());
}

}  // namespace kivrel::settings::toml_read
