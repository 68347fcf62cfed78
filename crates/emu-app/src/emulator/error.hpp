#pragma once
// A failure the user is told about: what failed, then each underlying cause.

#include <string>
#include <utility>
#include <vector>

namespace kivrel::emulator {

struct Error {
    std::string message;
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string m) : message(std::move(m)) {}
    Error(std::string m, std::string cause) : message(std::move(m)), causes{std::move(cause)} {}

    // The message, then ": " and each cause.
    std::string chain() const {
        std::string out = message;
        for (const auto& c : causes) out += ": " + c;
        return out;
    }
    bool operator==(const Error&) const = default;
};

}  // namespace kivrel::emulator
