#pragma once
// Pictures of a Guide question: the scaling a picture gets before it is sent, and reading a
// picture file the player picked.

#include <filesystem>
#include <optional>

#include "emu_core/video.hpp"

namespace kivrel::guide::shots {

// The picture as it goes to the model: small ones enlarged by a whole factor (at most 3, to at
// most 800 on the longer side), 801 to 1600 kept, larger ones shrunk by a whole divisor to at
// most 1600 (each output pixel the mean of its block; every side at least 1).
emu_core::video::Frame for_sending(const emu_core::video::Frame& picture);

// A picture file decoded (see picture_file) to opaque pixels, its larger side at most 1600
// (triangle filter); none when it cannot be read, its extension names no kind, or its bytes do
// not decode as that kind within the size limits.
std::optional<emu_core::video::Frame> read_picture(const std::filesystem::path& path);

}  // namespace kivrel::guide::shots
