// PNG and JPEG pictures (box art, state thumbnails, icons) decoded as the UI decodes them, within
// the program's one size limit: whole, and scaled down to a box as pictures of paths are, with the
// size a large one declares read before any decoding.
#include "emu_core/picture_size.hpp"
#include "fuzz.hpp"
#include "image_cache.hpp"
#include "uifw/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    auto image = uifw::Image::from_encoded(bytes);
    const auto declared = uifw::detail::large_undecoded(image);
    if (image.ok() && image.width() > 0 && image.rgba() == nullptr) __builtin_trap();
    if (image.ok() && !emu_core::picture_size::fits(image.width(), image.height())) __builtin_trap();
    if (declared && image.ok() && (declared->width != image.width() || declared->height != image.height())) __builtin_trap();
    auto scaled = uifw::detail::decode_scaled(bytes, {{{37.f, 23.f}, uifw::ObjectFit::Contain}});
    if (scaled.has_value() != image.ok()) __builtin_trap();
    if (scaled) {
        if (scaled->width() > 37 || scaled->height() > 23 || scaled->rgba() == nullptr) __builtin_trap();
        const auto natural = uifw::detail::natural_size(*scaled);
        if (natural.width != (float)image.width() || natural.height != (float)image.height()) __builtin_trap();
    }
    return 0;
}
