#pragma once
// Pictures of a Guide question: the scaling a picture gets before it is sent, and reading a
// picture file the player picked.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "emu_core/video.hpp"

namespace kivrel::guide::shots {

// The picture as it goes to the model: small ones enlarged by a whole factor (at most 3, to at
// most 800 on the longer side), 801 to 1600 kept, larger ones shrunk by a whole divisor to at
// most 1600 (each output pixel the mean of its block; every side at least 1).
emu_core::video::Frame for_sending(const emu_core::video::Frame& picture);

// The picture kinds read from files, by the file name's extension (any letter case).
enum class Kind : uint8_t { Stb, WebP, Farbfeld, AsciiPnm };
std::optional<Kind> kind_of(const std::filesystem::path& path);

// A picture file decoded to opaque pixels, its larger side at most 1600 (triangle filter);
// none for an unknown extension, a file that does not decode, or one declaring more than 16384
// pixels a side or 64 megapixels.
std::optional<emu_core::video::Frame> read_picture(const std::filesystem::path& path);
std::optional<emu_core::video::Frame> decode_picture(Kind kind, std::span<const uint8_t> bytes);

}  // namespace kivrel::guide::shots
