// A saved Guide conversation: read, and what was read written in a form that reads again as the
// same text.
#include "emu_guide/conversation.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace conv = emu_guide::conversation;
    auto chat = conv::parse_chat(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!chat) return 0;
    std::string written = conv::write_chat(*chat);
    auto again = conv::parse_chat(written);
    if (!again || conv::write_chat(*again) != written) __builtin_trap();
    return 0;
}
