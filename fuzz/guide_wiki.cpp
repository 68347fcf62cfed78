// A MediaWiki API answer read for a page's picture, and the text read as a "wiki:" target.
#include "emu_core/utf8.hpp"
#include "emu_guide/pictures.hpp"
#include "emu_os/fetch.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace pictures = emu_guide::pictures;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto found = pictures::first_picture(text))
        if (!emu_os::fetch::takes(emu_os::fetch::Allow::HttpsOnly, found->picture)) __builtin_trap();
    if (auto title = pictures::title(text))
        if (title->empty() || title->size() > 255 || emu_core::utf8::has_control(*title)) __builtin_trap();
    return 0;
}
