#pragma once
// The GPU upscaler held by the main window: not started, starting, ready (its passes, the job
// cache and at most one batch on the GPU) or failed, which is final. Batches run as fragment
// passes on the window's OpenGL context and come back as textures behind a fence, polled and
// never waited on for long. A texture handed out is the holder's to show until it gives it back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emu_core/video.hpp"
#include "gpu_upscale/error.hpp"
#include "uifw/gpu.hpp"

namespace kivrel::view::screens {

enum class Kernel : uint8_t { Sharp = 0, Smooth = 1, Rounded = 2 };

struct JobKey {
    uint64_t position = 0;  // in its batch; placement order keeps it steady between frames
    uint32_t in_width = 0, in_height = 0;
    uint32_t out_width = 0, out_height = 0;
    uint32_t cell = 1;
    Kernel kernel = Kernel::Sharp;
    bool operator==(const JobKey&) const = default;
};

struct GpuRequest {
    size_t slot = 0;
    const emu_core::video::Frame* frame = nullptr;
    uint32_t factor = 1;  // frame width ÷ native width
    uint32_t width = 0, height = 0;
    Kernel kernel = Kernel::Sharp;
};

// Cell of a request: its frame factor when that is 2 or more and divides the frame exactly.
uint32_t request_cell(const emu_core::video::Frame& frame, uint32_t factor);

class Upscaler {
public:
    enum class State : uint8_t { NotStarted, Starting, Ready, Failed };
    static constexpr size_t JOB_CACHE = 8;

    Upscaler() = default;
    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;
    ~Upscaler();

    State state() const { return state_; }
    bool ready() const { return state_ == State::Ready; }
    bool failed() const { return state_ == State::Failed; }
    void set_starting() { state_ = State::Starting; }
    // Compiles the passes on the window's GPU (null: none); ready or failed with the error
    // kept for the first refresh that asks for GPU work.
    void set_up(uifw::Gpu* gpu);
    // The set-up error, handed out once.
    std::optional<gpu_upscale::GpuError> take_start_error();

    // Whether a batch is on the GPU.
    bool busy() const { return batch_.has_value(); }
    // Encodes one batch; on failure the upscaler is failed and the error returned.
    std::optional<gpu_upscale::GpuError> submit(std::span<const GpuRequest> requests);

    struct Taken {
        std::optional<std::vector<uifw::GpuTexture>> textures;  // one per entry, in order
        std::optional<gpu_upscale::GpuError> error;
    };
    // The finished batch, waiting at most `wait`; nothing while none is on the GPU or done.
    Taken take(std::chrono::microseconds wait);
    // Collects what is finished without waiting; true when the batch is done (or there is none).
    bool poll();

    // Takes back a texture handed out by `take`; it may be drawn into again.
    void recycle(const uifw::GpuTexture& texture);
    // Textures handed out and not given back (tests).
    size_t lent() const { return lent_.size(); }

    // The jobs cached, oldest first (tests).
    std::vector<JobKey> cached() const;

private:
    struct Job {
        JobKey key;
        uifw::GpuTexture input, split, console, smooth;
    };
    struct Batch {
        std::vector<JobKey> keys;
        std::vector<uifw::GpuTexture> outputs;
        uint64_t fence = 0;
        bool done = false;
    };
    void release(Job& job);
    void fail();
    void drop_batch();
    // An output texture of that size: a spare one when there is one.
    std::optional<uifw::GpuTexture> output_texture(uint32_t width, uint32_t height);
    std::optional<gpu_upscale::GpuError> encode(Job& job, const GpuRequest& request, const uifw::GpuTexture& output);

    State state_ = State::NotStarted;
    uifw::Gpu* gpu_ = nullptr;
    std::optional<gpu_upscale::GpuError> start_error_;
    struct Passes {
        uint64_t sharp = 0, smooth = 0, omniscale = 0, split_cells = 0, near_3d = 0, beside_3d = 0;
    } passes_;
    std::vector<Job> jobs_;
    std::optional<Batch> batch_;
    std::vector<uifw::GpuTexture> lent_;   // outputs of batches and textures handed out
    std::vector<uifw::GpuTexture> spare_;  // given back, kept for the next outputs
};

}  // namespace kivrel::view::screens
