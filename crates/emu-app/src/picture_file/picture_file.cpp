/*
 * Picks a picture's kind from its file extension or from its leading bytes, hands the bytes to the
 * reader for that kind, and checks what the reader returns. `read` takes the kind from the
 * extension before opening anything, then reads at most MAX_FILE_BYTES and calls `decode`;
 * `decode_by_content` takes the kind from `sniff` instead. `decode` refuses empty input first, and
 * it refuses any result whose sides are zero or whose buffer is not width × height × 4 bytes. The
 * `readers` helpers at the end give the shared refusal phrases and turn float samples into 8-bit
 * ones.
 */
#include "picture_file/picture_file.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cerrno>

#include <fmt/format.h>

#include "emu_os/file.hpp"
#include "picture_file/readers.hpp"

namespace kivrel::picture_file {

namespace {

struct Extension {
    const char* text;
    Kind kind;
};

// Several extensions share a kind. `kind_of` searches the table in order, and no extension appears
// twice, so the order of the entries does not change the result. TGA has an entry here but no
// signature in `sniff`.
constexpr Extension EXTENSIONS[] = {
    {"png", Kind::Png},  {"apng", Kind::Png}, {"jpg", Kind::Jpeg}, {"jpeg", Kind::Jpeg}, {"jfif", Kind::Jpeg},
    {"gif", Kind::Gif},  {"webp", Kind::WebP}, {"tif", Kind::Tiff}, {"tiff", Kind::Tiff}, {"tga", Kind::Tga},
    {"dds", Kind::Dds},  {"bmp", Kind::Bmp},  {"ico", Kind::Ico},  {"hdr", Kind::Hdr},   {"exr", Kind::Exr},
    {"pbm", Kind::Pnm},  {"pgm", Kind::Pnm},  {"ppm", Kind::Pnm},  {"pam", Kind::Pnm},   {"pnm", Kind::Pnm},
    {"qoi", Kind::Qoi},  {"ff", Kind::Farbfeld},
};

// The size check comes first, so input shorter than the signature gives false instead of being
// read past its end. The signature's length comes from the string_view, so signatures that contain
// zero bytes compare in full.
bool starts(std::span<const uint8_t> bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

std::optional<Kind> kind_of(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // The extension includes its dot, so a size below 2 means there is no extension or only a dot.
    // For example, "photo." gives "." and is refused.
    if (ext.size() < 2) return std::nullopt;
    ext = ext.substr(1);
    // Each char is cast to unsigned char before tolower, so bytes above 127 are handled without
    // undefined behaviour. With this, "PIC.JPG" matches "jpg".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& e : EXTENSIONS)
        if (ext == e.text) return e.kind;
    return std::nullopt;
}

std::optional<Kind> sniff(std::span<const uint8_t> b) {
    using namespace std::string_view_literals;
    if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return Kind::Png;
    if (starts(b, "\xFF\xD8\xFF"sv)) return Kind::Jpeg;
    if (starts(b, "GIF87a"sv) || starts(b, "GIF89a"sv)) return Kind::Gif;
    // The size check makes the four-byte compare at offset 8 stay within the input.
    if (starts(b, "RIFF"sv) && b.size() >= 12 && std::memcmp(&b[8], "WEBP", 4) == 0) return Kind::WebP;
    if (starts(b, "II*\0"sv) || starts(b, "MM\0*"sv) || starts(b, "II+\0"sv) || starts(b, "MM\0+"sv))
        return Kind::Tiff;
    if (starts(b, "DDS "sv)) return Kind::Dds;
    if (starts(b, "BM"sv)) return Kind::Bmp;
    if (starts(b, "#?RADIANCE"sv) || starts(b, "#?RGBE"sv)) return Kind::Hdr;
    if (starts(b, "\x76\x2f\x31\x01"sv)) return Kind::Exr;
    if (starts(b, "qoif"sv)) return Kind::Qoi;
    if (starts(b, "farbfeld"sv)) return Kind::Farbfeld;
    if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' && std::isspace(b[2])) return Kind::Pnm;
    // An icon directory: reserved 0, type 1, at least one entry whose reserved byte is 0.
    if (b.size() >= 22 && starts(b, "\0\0\1\0"sv) && (b[4] | b[5]) != 0 && b[9] == 0) return Kind::Ico;
    return std::nullopt;
}

std::string_view name(Kind kind) {
    switch (kind) {
        case Kind::Png: return "PNG";
        case Kind::Jpeg: return "JPEG";
        case Kind::Gif: return "GIF";
        case Kind::WebP: return "WebP";
        case Kind::Tiff: return "TIFF";
        case Kind::Tga: return "TGA";
        case Kind::Dds: return "DDS";
        case Kind::Bmp: return "BMP";
        case Kind::Ico: return "ICO";
        case Kind::Hdr: return "HDR";
        case Kind::Exr: return "OpenEXR";
        case Kind::Pnm: return "PNM";
        case Kind::Qoi: return "QOI";
        case Kind::Farbfeld: return "Farbfeld";
    }
    // This is reached only when `kind` holds a value outside the enumerators, because the switch
    // covers each one.
    return "";
}

Read decode(std::span<const uint8_t> bytes, Kind kind) {
    namespace r = readers;
    if (bytes.empty()) return emu_core::err(std::string("the file is empty"));
    // This placeholder error remains only if no case of the switch assigns `out`.
    Read out = emu_core::err(std::string());
    switch (kind) {
        case Kind::Png: out = r::stb_png(bytes); break;
        case Kind::Jpeg: out = r::jpeg(bytes); break;
        case Kind::Gif: out = r::stb_gif(bytes); break;
        case Kind::Tga: out = r::stb_tga(bytes); break;
        case Kind::Bmp: out = r::stb_bmp(bytes); break;
        case Kind::Hdr: out = r::stb_hdr(bytes); break;
        case Kind::WebP: out = r::webp(bytes); break;
        case Kind::Tiff: out = r::tiff(bytes); break;
        case Kind::Exr: out = r::exr(bytes); break;
        case Kind::Qoi: out = r::qoi(bytes); break;
        case Kind::Pnm: out = r::pnm(bytes); break;
        case Kind::Farbfeld: out = r::farbfeld(bytes); break;
        case Kind::Dds: out = r::dds(bytes); break;
        case Kind::Ico: out = r::ico(bytes); break;
    }
    // Errors from a reader pass through unchanged. The size_t cast keeps the product from wrapping
    // in 32 bits. For example, a 3×2 result needs 24 bytes, and 23 bytes is refused as unreadable.
    if (out && (out->width == 0 || out->height == 0 || out->rgba.size() != size_t(out->width) * out->height * 4))
        return emu_core::err(r::unreadable(kind));
    return out;
}

Read decode_by_content(std::span<const uint8_t> bytes) {
    auto kind = sniff(bytes);
    if (!kind) return emu_core::err(std::string("it is not a picture of a kind with a known signature"));
    return decode(bytes, *kind);
}

Read read(const std::filesystem::path& path) {
    auto kind = kind_of(path);
    if (!kind) return emu_core::err(std::string("its extension names no picture kind"));
    auto opened = emu_os::file::File::open_regular(path);
    if (!opened) return emu_core::err(fmt::format("it cannot be read ({})", opened.error().message()));
    auto bytes = opened->read_to_end(MAX_FILE_BYTES);
    // EFBIG from `read_to_end` gets its own message, and any other failure carries the system's
    // message.
    if (!bytes && bytes.error().code == EFBIG) return emu_core::err(std::string("the file is larger than 1 GB"));
    if (!bytes) return emu_core::err(fmt::format("it cannot be read ({})", bytes.error().message()));
    return decode(*bytes, *kind);
}

namespace readers {

std::optional<std::string> refused_size(uint64_t w, uint64_t h) {
    // Zero sides are refused before the limits are tested.
    if (w == 0 || h == 0) return std::string("the picture has no pixels");
    if (emu_core::picture_size::fits(w, h)) return std::nullopt;
    return fmt::format("it is {} × {} pixels; Guide takes at most {} a side and {} megapixels", w, h, MAX_SIDE,
                       MAX_PIXELS / 1'000'000);
}

std::string unreadable(Kind kind) { return fmt::format("it is not a readable {} picture", name(kind)); }

uint8_t from_linear(float v) {
    // Every comparison with NaN is false, so NaN, zero and negative values all give 0.
    if (!(v > 0.0f)) return 0;  // NaN too
    if (v >= 1.0f) return 255;
    // For example, 0.5 becomes 0.5^(1/2.2) ≈ 0.7297, then ×255 ≈ 186.07, then +0.5 truncates to
    // 186.
    return uint8_t(std::pow(v, 1.0f / 2.2f) * 255.0f + 0.5f);
}

void to_bytes(const float* rgba, size_t samples, uint8_t* out) {
    // `samples` counts floats in RGBA order, so every fourth one, at index i % 4 == 3, is alpha.
    for (size_t i = 0; i < samples; ++i) {
        const float v = rgba[i];
        // Alpha is linear: clamped and scaled only.
        out[i] = i % 4 == 3 ? (v > 0.0f ? (v >= 1.0f ? 255 : uint8_t(v * 255.0f + 0.5f)) : 0) : from_linear(v);
    }
}

Pixels from_floats(uint32_t w, uint32_t h, const float* rgba) {
    // `rgba` must hold w × h × 4 floats. The size_t multiply sizes the buffer without 32-bit
    // overflow.
    Pixels out{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    to_bytes(rgba, out.rgba.size(), out.rgba.data());
    return out;
}

}  // namespace readers

}  // namespace kivrel::picture_file
