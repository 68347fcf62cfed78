/*
 * Runs GPU upscaling in batches. set_up compiles six fragment passes. submit encodes one batch per
 * call: each request reuses a cached job (input and intermediate textures keyed by position,
 * sizes, cell and kernel), draws into an output texture, and the batch ends with a fence. take
 * polls that fence until it is done or a deadline passes, then hands the outputs out; they stay in
 * lent_ until recycle takes them back, and up to four are kept as spares. A failure while
 * submitting puts the upscaler in Failed and drops the batch, and submit, poll and take do nothing
 * unless it is ready.
 */
#include "view/screens/upscaler.hpp"

#include <algorithm>
#include <thread>

#include "gpu_upscale/passes.hpp"

namespace kivrel::view::screens {

using gpu_upscale::GpuError;

namespace {

// Joins the message and each cause with ": " into one line.
std::string error_text(const uifw::Error& e) {
    std::string t = e.message();
    for (const auto& c : e.causes) t += ": " + c;
    return t;
}

}  // namespace

uint32_t request_cell(const emu_core::video::Frame& frame, uint32_t factor) {
    // Example: a 480×320 frame with factor 2 gives cell 2. Factor 3 does not divide 320, so that
    // gives 1.
    if (factor >= 2 && frame.width % factor == 0 && frame.height % factor == 0) return factor;
    return 1;
}

Upscaler::~Upscaler() {
    if (!gpu_) return;
    // Unlike poll, this passes true to fence_done for a batch still out, before its textures are
    // released.
    if (batch_) (void)gpu_->fence_done(batch_->fence, true);
    for (auto& j : jobs_) release(j);
    for (const auto& t : lent_) gpu_->release(t);
    for (const auto& t : spare_) gpu_->release(t);
    // A pass id of zero was never compiled and is skipped.
    for (uint64_t p : {passes_.sharp, passes_.smooth, passes_.omniscale, passes_.split_cells, passes_.near_3d,
                       passes_.beside_3d})
        if (p) gpu_->release_pass(p);
}

void Upscaler::set_up(uifw::Gpu* gpu) {
    // With no GPU the upscaler fails at once, keeping an empty error for the first refresh that
    // needs GPU work.
    if (!gpu) {
        state_ = State::Failed;
        start_error_ = GpuError{};
        return;
    }
    gpu_ = gpu;
    struct Named {
        const char* name;
        const std::string& source;
        uint64_t* slot;
    };
    const Named all[] = {{"sharp", gpu_upscale::sharp_pass_source(), &passes_.sharp},
                         {"omniscale", gpu_upscale::omniscale_pass_source(), &passes_.omniscale},
                         {"split_cells", gpu_upscale::split_cells_pass_source(), &passes_.split_cells},
                         {"near_3d", gpu_upscale::near_3d_pass_source(), &passes_.near_3d},
                         {"beside_3d", gpu_upscale::beside_3d_pass_source(), &passes_.beside_3d},
                         {"smooth", gpu_upscale::smooth_pass_source(), &passes_.smooth}};
    // Passes compile in order. The first failure stops set-up, leaves the upscaler failed and
    // keeps the error text.
    for (const auto& n : all) {
        auto pass = gpu->compile_pass(n.source);
        if (!pass) {
            state_ = State::Failed;
            start_error_ = GpuError::set_up(error_text(pass.error()));
            return;
        }
        *n.slot = *pass;
    }
    state_ = State::Ready;
}

std::optional<GpuError> Upscaler::take_start_error() {
    // The error is moved out and reset, so a second call returns nothing.
    auto e = std::move(start_error_);
    start_error_.reset();
    return e;
}

void Upscaler::release(Job& j) {
    // Each texture of the job is released and zeroed, so a later release skips it.
    for (auto* t : {&j.input, &j.split, &j.console, &j.smooth})
        if (*t) {
            gpu_->release(*t);
            *t = {};
        }
}

void Upscaler::drop_batch() {
    if (!batch_) return;
    if (gpu_) (void)gpu_->fence_done(batch_->fence, true);
    // drop_batch is called from fail once the state is Failed, so recycle releases these outputs
    // instead of keeping them as spares.
    for (const auto& t : batch_->outputs) recycle(t);
    batch_.reset();
}

void Upscaler::fail() {
    state_ = State::Failed;
    drop_batch();
}

void Upscaler::recycle(const uifw::GpuTexture& t) {
    // Only textures this upscaler lent are taken back. An unknown id, or one already returned,
    // does nothing.
    auto it = std::find_if(lent_.begin(), lent_.end(), [&](const uifw::GpuTexture& l) { return l.id == t.id; });
    if (it == lent_.end()) return;
    lent_.erase(it);
    // Without a GPU the texture is only forgotten.
    if (!gpu_) return;
    // A few kept: the next frame's outputs have the same sizes.
    if (state_ == State::Ready && spare_.size() < 4) spare_.push_back(t);
    else gpu_->release(t);
}

std::optional<uifw::GpuTexture> Upscaler::output_texture(uint32_t w, uint32_t h) {
    // A spare is reused only when its size matches exactly. Otherwise a new texture is created.
    auto it = std::find_if(spare_.begin(), spare_.end(),
                           [&](const uifw::GpuTexture& t) { return t.width == w && t.height == h; });
    uifw::GpuTexture t;
    if (it != spare_.end()) {
        t = *it;
        spare_.erase(it);
    } else {
        auto made = gpu_->create_texture(w, h);
        if (!made) return std::nullopt;
        t = *made;
    }
    // Every output counts as lent from the moment it is made, batch outputs included.
    lent_.push_back(t);
    return t;
}

std::vector<JobKey> Upscaler::cached() const {
    std::vector<JobKey> out;
    for (const auto& j : jobs_) out.push_back(j.key);
    return out;
}

std::optional<GpuError> Upscaler::encode(Job& job, const GpuRequest& r, const uifw::GpuTexture& output) {
    auto texture = [&](uifw::GpuTexture& t, uint32_t w, uint32_t h) -> std::optional<GpuError> {
        // Intermediate textures are made once per job and reused by later batches with the same
        // key.
        if (t) return std::nullopt;
        auto made = gpu_->create_texture(w, h);
        if (!made) return GpuError::set_up("no texture");
        t = *made;
        return std::nullopt;
    };
    const JobKey& k = job.key;
    if (auto e = texture(job.input, k.in_width, k.in_height)) return e;
    // The frame's pixels are uploaded on every submit, as the frame changes even when the key
    // stays the same.
    if (auto up = gpu_->upload_argb(job.input, r.frame->pixels.data()); !up) return GpuError::gpu(error_text(up.error()));
    auto run = [&](uint64_t pass, std::vector<uifw::GpuTexture> in, const uifw::GpuTexture& out,
                   std::vector<uifw::GpuUniform> u = {}, uifw::Sampling s = uifw::Sampling::Nearest)
        -> std::optional<GpuError> {
        if (auto done = gpu_->run_pass(pass, in, out, u, s); !done) return GpuError::gpu(error_text(done.error()));
        return std::nullopt;
    };
    switch (k.kernel) {
        case Kernel::Sharp: return run(passes_.sharp, {job.input}, output);
        case Kernel::Smooth: return run(passes_.smooth, {job.input}, output);
        case Kernel::Rounded: {
            // With a cell below 2, omniscale runs on the frame directly.
            if (k.cell < 2) return run(passes_.omniscale, {job.input}, output);
            // split_cells, given the cell as a uniform, draws into a texture of the frame size
            // divided by the cell (480×320 with cell 2 gives 240×160). near_3d then draws from
            // that into a texture of the same size.
            const uint32_t cw = k.in_width / k.cell, ch = k.in_height / k.cell;
            if (auto e = texture(job.split, cw, ch)) return e;
            if (auto e = texture(job.console, cw, ch)) return e;
            if (auto e = run(passes_.split_cells, {job.input}, job.split, {{"cell", {float(k.cell)}}})) return e;
            if (auto e = run(passes_.near_3d, {job.split}, job.console)) return e;
            // The smooth picture: the smooth scaler when the output enlarges the frame by a
            // quarter or more on both axes, else the frame itself.
            uifw::GpuTexture smooth = job.input;
            // Example: 240×160 in and 300×200 out gives 1200 ≥ 1200 and 800 ≥ 800, so the smooth
            // pass runs.
            if (4 * k.out_width >= 5 * k.in_width && 4 * k.out_height >= 5 * k.in_height) {
                if (auto e = texture(job.smooth, k.out_width, k.out_height)) return e;
                if (auto e = run(passes_.smooth, {job.input}, job.smooth)) return e;
                smooth = job.smooth;
            }
            return run(passes_.beside_3d, {job.console, smooth}, output, {}, uifw::Sampling::Linear);
        }
    }
    return std::nullopt;
}

std::optional<GpuError> Upscaler::submit(std::span<const GpuRequest> requests) {
    // Not ready, a batch already out, or nothing asked for: no work and no error.
    if (!ready() || batch_ || requests.empty()) return std::nullopt;
    std::vector<JobKey> keys;
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        // Every size is checked before anything is encoded. One bad size fails the upscaler.
        if (!gpu_upscale::output_size_ok(r.width, r.height)) {
            fail();
            return GpuError::output_size(r.width, r.height);
        }
        // The position is the request's index, so the same placement order finds the same cached
        // job next frame.
        keys.push_back({uint64_t(i), r.frame->width, r.frame->height, r.width, r.height, request_cell(*r.frame, r.factor),
                        r.kernel});
    }
    Batch batch;
    // Hands back the outputs already taken for this batch, then fails the upscaler.
    auto abandon = [&] {
        for (const auto& t : batch.outputs) recycle(t);
        fail();
    };
    for (size_t i = 0; i < requests.size(); ++i) {
        const JobKey& key = keys[i];
        // A hit moves the job to the back, which keeps jobs_ oldest-first by use.
        auto found = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.key == key; });
        if (found != jobs_.end()) {
            Job j = std::move(*found);
            jobs_.erase(found);
            jobs_.push_back(std::move(j));
        } else {
            // At JOB_CACHE jobs, the oldest job this batch does not ask for is released. When
            // every cached job is asked for, none is released and the new job is still added.
            if (jobs_.size() >= JOB_CACHE) {
                auto old = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) {
                    return std::find(keys.begin(), keys.end(), j.key) == keys.end();
                });
                if (old != jobs_.end()) {
                    release(*old);
                    jobs_.erase(old);
                }
            }
            jobs_.push_back(Job{key, {}, {}, {}, {}});
        }
        auto output = output_texture(key.out_width, key.out_height);
        if (!output) {
            abandon();
            return GpuError::set_up("no texture");
        }
        batch.outputs.push_back(*output);
        // jobs_.back() is the job just found or added for this request.
        if (auto e = encode(jobs_.back(), requests[i], *output)) {
            abandon();
            return e;
        }
        batch.keys.push_back(key);
    }
    // One fence after all the passes covers the whole batch.
    auto fence = gpu_->fence();
    if (!fence) {
        abandon();
        return GpuError::gpu(error_text(fence.error()));
    }
    batch.fence = *fence;
    batch_ = std::move(batch);
    return std::nullopt;
}

bool Upscaler::poll() {
    if (!ready() || !batch_) return true;
    // done stays true once set, so the fence is not queried again.
    if (!batch_->done) batch_->done = gpu_->fence_done(batch_->fence, false);
    return batch_->done;
}

Upscaler::Taken Upscaler::take(std::chrono::microseconds wait) {
    if (!ready() || !batch_) return {};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!poll()) {
        // A zero wait polls once and returns nothing unless the batch is already done. Each retry
        // sleeps 100 µs.
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    Taken t;
    // The outputs stay in lent_ until the holder gives each back through recycle.
    t.textures = std::move(batch_->outputs);
    batch_.reset();
    return t;
}

}  // namespace kivrel::view::screens
