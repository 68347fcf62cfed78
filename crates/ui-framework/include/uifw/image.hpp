#pragma once
// Immutable, shared pixel images with a fresh identity each.

#include <cstdint>
#include <memory>
#include <vector>

#include "uifw/error.hpp"

namespace uifw {

namespace detail {
struct ImageData;
struct ImageAccess;
}

class Image {
public:
    // Fail with "the bytes are exactly width * height * 4" when the size is wrong.
    static Result<Image> from_rgba(uint32_t width, uint32_t height, std::vector<uint8_t> bytes);
    static Result<Image> from_bgra(uint32_t width, uint32_t height, std::vector<uint8_t> bytes);
    // PNG or JPEG, decoded on first use; one beyond 16384 pixels a side or 64 megapixels
    // (emu_core/picture_size.hpp) is refused by its declared size. The encoded bytes stay, so that a
    // window may let the decoded pixels go once they are on the GPU, or while the image is not drawn;
    // they are decoded again when asked for. A window draws one declaring more than 2048 x 2048 pixels
    // without decoding it on its thread: it decodes it in the background at the size drawn.
    static Image from_encoded(std::vector<uint8_t> bytes);

    uint64_t id() const;
    // Decodes if needed; false when the encoded bytes are not an image.
    bool ok() const;
    uint32_t width() const;
    uint32_t height() const;
    // width * height * 4, RGBA order. For an image made from encoded bytes the pointer holds until a
    // window lets its pixels go (on the UI thread, after drawing it); read it there and then.
    const uint8_t* rgba() const;
    bool operator==(const Image& o) const { return id() == o.id(); }

private:
    friend struct detail::ImageAccess;
    explicit Image(std::shared_ptr<detail::ImageData> d) : d_(std::move(d)) {}
    std::shared_ptr<detail::ImageData> d_;
};

}  // namespace uifw
