// PNG pictures (box art, state thumbnails, icons) decoded as the UI decodes them.
#include "fuzz.hpp"
#include "uifw/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto image = uifw::Image::from_encoded(std::vector<uint8_t>(data, data + size));
    if (image.ok() && image.width() > 0 && image.rgba() == nullptr) __builtin_trap();
    return 0;
}
