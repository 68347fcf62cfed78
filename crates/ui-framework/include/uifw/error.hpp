#pragma once
// The layer's error value: a message and the causes behind it.

#include <string>
#include <vector>

#include "emu_core/result.hpp"

namespace uifw {

struct Error {
    std::string text;
    std::vector<std::string> causes;

    Error() = default;
    Error(std::string m, std::vector<std::string> c = {}) : text(std::move(m)), causes(std::move(c)) {}
    const std::string& message() const { return text; }
};

template <class T>
using Result = emu_core::Result<T, Error>;

inline emu_core::Err<Error> fail(std::string m, std::vector<std::string> causes = {}) {
    return emu_core::err(Error(std::move(m), std::move(causes)));
}

}  // namespace uifw
