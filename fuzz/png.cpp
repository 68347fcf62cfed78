// PNG and JPEG pictures (box art, state thumbnails, icons) decoded as the UI decodes them, within
// the program's one size limit.
#include "emu_core/picture_size.hpp"
#include "fuzz.hpp"
#include "uifw/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto image = uifw::Image::from_encoded(std::vector<uint8_t>(data, data + size));
    if (image.ok() && image.width() > 0 && image.rgba() == nullptr) __builtin_trap();
    if (image.ok() && !emu_core::picture_size::fits(image.width(), image.height())) __builtin_trap();
    return 0;
}
