// Bindings files laid over the defaults, and the control, hotkey and input names in them.
#include "bindings/bindings.hpp"
#include "keys/keys.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kivrel::bindings::Bindings defaults;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kivrel::bindings::Bindings::overlay(defaults, text);
    if (size < 64) {
        (void)kivrel::bindings::Held::parse(text);
        (void)kivrel::bindings::Hotkey::parse(text);
        (void)kivrel::keys::key_name(text);
        (void)kivrel::bindings::input_name(text, kivrel::bindings::Inputs::Pad);
    }
    return 0;
}
