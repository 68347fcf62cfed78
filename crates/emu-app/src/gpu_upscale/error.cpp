/*
 * Turns a GpuError into the sentence shown to the user, filling in the set-up or GPU text, or the
 * refused width and height, as its kind requires.
 */
#include "gpu_upscale/error.hpp"

#include <fmt/format.h>

namespace kivrel::gpu_upscale {

std::string GpuError::message() const {
    switch (kind) {
        case Kind::NoDevice: return "this computer has no usable GPU";
        case Kind::NoSpatialScaler: return "this computer's GPU cannot run the smooth scaler";
        case Kind::SetUp: return fmt::format("cannot set up the GPU: {}", text);
        case Kind::OutputSize: return fmt::format("cannot upscale to {}\u00d7{}", width, height);
        case Kind::Gpu: return fmt::format("the GPU failed: {}", text);
    }
    return "the GPU failed";
}

}  // namespace kivrel::gpu_upscale
