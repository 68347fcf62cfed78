#pragma once
#include <cerrno>
#include <string>

namespace emu_os {

// An operating system error: its kind (an errno value) and its text. The text is the
// system's own description unless a call gives a sentence of its own.
struct IoError {
    int code = 0;
    std::string text;

    static IoError from_errno(int code);
    static IoError last() { return from_errno(errno); }
    static IoError with_text(int code, std::string text) { return {code, std::move(text)}; }

    bool not_found() const { return code == ENOENT; }
    const std::string& message() const { return text; }
    bool operator==(const IoError&) const = default;
};

}  // namespace emu_os
