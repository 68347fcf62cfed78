#pragma once
// Script failures as one line of text.

#include <memory>
#include <string>

namespace emu_script::error {

struct Error {
    enum class Kind : uint8_t { Syntax, Runtime, Memory, BadArgument, Wrapped, Other };
    Kind kind = Kind::Runtime;
    std::string text;                    // Syntax, Runtime, Other: the message
    int position = 0;                    // BadArgument: 1-based argument
    std::shared_ptr<const Error> cause;  // BadArgument and Wrapped
};

// Syntax and runtime errors: the message without its traceback; memory errors:
// "the script needed more than 64 MiB of memory"; wrappers: their cause's message.
std::string message(const Error& error);

}  // namespace emu_script::error
