// What the outside unpacker (7z, RAR, tar) prints: its verbose listing, measured and read for the
// names of the entries taken before unpacking, and its error output turned into the player's text.
#include "archive/archive.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kivrel::archive::listed_size(text);
    for (const auto& m : kivrel::archive::listed_members(text)) {
        if (m.name.empty()) __builtin_trap();
        // A path inside the archive never leaves it.
        if (auto inner = kivrel::archive::inner_path(m.name))
            if (inner->empty() || inner->is_absolute() || *inner->begin() == "..") __builtin_trap();
    }
    static const kivrel::archive::Unpacker tar = kivrel::archive::Unpacker::tar();
    (void)kivrel::archive::failure_text(tar, text, size > 0 ? data[0] << 8 : 0);
    return 0;
}
