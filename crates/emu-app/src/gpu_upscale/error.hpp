#pragma once
// Why the GPU upscaler cannot draw a picture.

#include <cstdint>
#include <string>

namespace kivrel::gpu_upscale {

struct GpuError {
    enum class Kind : uint8_t { NoDevice, NoSpatialScaler, SetUp, OutputSize, Gpu };
    Kind kind = Kind::NoDevice;
    std::string text;  // set-up or GPU text
    uint32_t width = 0, height = 0;  // the refused output size

    static GpuError set_up(std::string t) { return {Kind::SetUp, std::move(t), 0, 0}; }
    static GpuError output_size(uint32_t w, uint32_t h) { return {Kind::OutputSize, {}, w, h}; }
    static GpuError gpu(std::string t) { return {Kind::Gpu, std::move(t), 0, 0}; }

    std::string message() const;
    bool operator==(const GpuError&) const = default;
};

// Output sizes the upscaler draws: 1 to 16384 on each axis.
inline constexpr uint32_t MAX_OUTPUT_SIDE = 16384;
inline bool output_size_ok(uint32_t w, uint32_t h) {
    return w >= 1 && h >= 1 && w <= MAX_OUTPUT_SIDE && h <= MAX_OUTPUT_SIDE;
}

}  // namespace kivrel::gpu_upscale
