/*
 * Turns a script Error into the one-line text shown to the user.
 */
#include "emu_script/error.hpp"

#include <fmt/format.h>

#include "emu_script/sandbox.hpp"

namespace emu_script::error {

std::string message(const Error& error) {
    const Error* e = &error;
    while (e->kind == Error::Kind::Wrapped && e->cause) e = e->cause.get();
    switch (e->kind) {
    case Error::Kind::Syntax:
    case Error::Kind::Runtime: {
        // Keeps only the part of the message before Lua's stack traceback.
        auto cut = e->text.find("\nstack traceback:");
        return cut == std::string::npos ? e->text : e->text.substr(0, cut);
    }
    case Error::Kind::Memory:
        return fmt::format("the script needed more than {} MiB of memory", sandbox::MEMORY_LIMIT >> 20);
    case Error::Kind::BadArgument:
        // Recurses into the cause, giving "bad argument #2: " followed by the cause's message, or
        // nothing after the colon when there is no cause.
        return fmt::format("bad argument #{}: {}", e->position, e->cause ? message(*e->cause) : std::string());
    case Error::Kind::Wrapped:
    case Error::Kind::Other:
        break;
    }
    return e->text;
}

}  // namespace emu_script::error
