/*
 * Builds the stop message, adding the script name unless the error already starts with the name
 * and a colon.
 */
#include "scripting/scripting.hpp"

#include <fmt/format.h>

namespace kivrel::scripting {

std::string failure(std::string_view name, std::string_view error) {
    if (error.size() > name.size() && error.substr(0, name.size()) == name && error[name.size()] == ':')
        return fmt::format("{} \u00B7 script stopped", error);
    return fmt::format("{}: {} \u00B7 script stopped", name, error);
}

}  // namespace kivrel::scripting
