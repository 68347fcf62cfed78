/*
 * Turns the wiki picture targets named in answer blocks into UI images off the UI thread. targets
 * and has_pictures find the picture blocks inside an answer block. work is the body of each job:
 * it fetches through the picture store, decodes, notes corner transparency, scales and reorders
 * the bytes to BGRA. Runner queues such jobs onto a few detached threads that share their state
 * through a shared pointer, so queued work outlives the runner. drawn_size and fade_opacity give
 * the layout size and the arrival fade of a ready picture.
 */
#include "guide/pictures/pictures.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <stb/stb_image_resize.h>

#include "guide/answer/answer.hpp"
#include "picture_file/picture_file.hpp"

namespace kivrel::guide::pictures {

using emu_guide::markdown::Block;

namespace {

// Descends only into quotes and list items; any other kind that is not a picture block adds
// nothing. With a null out only the flag is set, which lets has_pictures skip building the list. A
// picture without a target still sets the flag.
void collect(const Block& b, std::vector<std::string>* out, bool& any) {
    switch (b.kind) {
    case Block::Kind::Pictures:
        any = true;
        if (out)
            for (const auto& p : b.pictures)
                if (p.target) out->push_back(*p.target);
        break;
    case Block::Kind::Quote:
        for (const auto& c : b.blocks) collect(c, out, any);
        break;
    case Block::Kind::List:
        for (const auto& item : b.items)
            for (const auto& c : item) collect(c, out, any);
        break;
    default: break;
    }
}

}  // namespace

std::vector<std::string> targets(const Block& block) {
    std::vector<std::string> out;
    bool any = false;
    collect(block, &out, any);
    return out;
}

bool has_pictures(const Block& block) {
    bool any = false;
    collect(block, nullptr, any);
    return any;
}

std::optional<Pixels> decode(std::span<const uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > emu_guide::pictures::MAX_BYTES) return std::nullopt;
    auto read = picture_file::decode_by_content(bytes);
    if (!read) return std::nullopt;
    return Pixels{read->width, read->height, std::move(read->rgba)};
}

// A zero-sized picture counts as opaque. For a 1×1 picture all four corners are the same pixel.
bool transparent(const Pixels& p) {
    if (p.width == 0 || p.height == 0) return false;
    auto alpha = [&](uint32_t x, uint32_t y) { return p.rgba[(static_cast<size_t>(y) * p.width + x) * 4 + 3]; };
    uint32_t r = p.width - 1, b = p.height - 1;
    return alpha(0, 0) <= 15 && alpha(r, 0) <= 15 && alpha(0, b) <= 15 && alpha(r, b) <= 15;
}

Pixels scaled(const Pixels& p) {
    uint32_t longest = std::max(p.width, p.height);
    // A picture whose longest side is 321 to 1600 comes back as a copy of itself.
    if (longest == 0 || (longest > 320 && longest <= 1600)) return p;
    Pixels out;
    if (longest <= 320) {
        // The factor is 640 / longest in integer division, capped at 8. Longest 100 gives 6 (600
        // px), 50 gives 12 capped to 8 (400 px), and 320 gives 2 (640 px). Each output pixel
        // copies the source pixel at (x / f, y / f).
        uint32_t f = std::min<uint32_t>(640 / longest, 8);
        out.width = p.width * f;
        out.height = p.height * f;
        out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
        for (uint32_t y = 0; y < out.height; ++y)
            for (uint32_t x = 0; x < out.width; ++x)
                std::memcpy(&out.rgba[(static_cast<size_t>(y) * out.width + x) * 4],
                            &p.rgba[(static_cast<size_t>(y / f) * p.width + x / f) * 4], 4);
        return out;
    }
    // Scales the longest side to 1600 using 64-bit products, so width × 1600 cannot overflow. The
    // max with 1 keeps a thin side from reaching 0: 4000×1 becomes 1600×1, not 1600×0. The resize
    // treats channel 3 as alpha and filters in linear space.
    out.width = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<uint64_t>(p.width) * 1600 / longest));
    out.height = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<uint64_t>(p.height) * 1600 / longest));
    out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
    stbir_resize_uint8_generic(p.rgba.data(), static_cast<int>(p.width), static_cast<int>(p.height), 0, out.rgba.data(),
                               static_cast<int>(out.width), static_cast<int>(out.height), 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                               STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    return out;
}

std::optional<Decoded> work(const emu_guide::pictures::PictureStore& store, const emu_guide::pictures::Wiki& wiki,
                            const std::string& target) {
    auto fetched = store.fetch(wiki, target);
    if (!fetched) return std::nullopt;
    auto pixels = decode(fetched.value().bytes);
    if (!pixels) return std::nullopt;
    // Transparency is judged on the decoded pixels before any scaling.
    bool clear = transparent(*pixels);
    Pixels s = scaled(*pixels);
    // Swaps bytes 0 and 2 of every pixel, turning RGBA into the BGRA order that from_bgra takes.
    for (size_t i = 0; i + 3 < s.rgba.size(); i += 4) std::swap(s.rgba[i], s.rgba[i + 2]);
    auto image = uifw::Image::from_bgra(s.width, s.height, std::move(s.rgba));
    if (!image) return std::nullopt;
    return Decoded{fetched.value().page, std::move(image).value(), s.width, s.height, clear};
}

// A limit of 0 is raised to 1, so queued jobs always have at least one thread allowed.
Runner::Runner(size_t limit) : state_(std::make_shared<State>()) { state_->limit = std::max<size_t>(1, limit); }

size_t Runner::running() const {
    std::lock_guard g(state_->lock);
    return state_->threads;
}

bool Runner::start(std::function<void()> job) {
    std::unique_lock g(state_->lock);
    state_->queue.push_back(std::move(job));
    // At the limit the job only waits in the queue. This check, and a worker's empty-queue check
    // with its decrement, both run under the same lock. So either a running worker will see this
    // job, or this call sees the lowered count and starts a thread.
    if (state_->threads >= state_->limit) return true;
    ++state_->threads;
    g.unlock();
    try {
        // The thread holds its own copy of the shared state, so destroying the runner does not
        // free the queue under it. Jobs run outside the lock, and the thread ends as soon as it
        // finds the queue empty.
        std::thread([state = state_] {
            pthread_setname_np(pthread_self(), "guide-picture");
            for (;;) {
                std::function<void()> next;
                {
                    std::lock_guard lock(state->lock);
                    if (state->queue.empty()) {
                        --state->threads;
                        return;
                    }
                    next = std::move(state->queue.front());
                    state->queue.pop_front();
                }
                next();
            }
        }).detach();
    } catch (const std::system_error&) {
        // Thread creation failed, so the count is undone. Only when no worker remains is the job
        // taken back off the queue and false returned; otherwise a running worker will still pick
        // it up.
        std::lock_guard lock(state_->lock);
        --state_->threads;
        if (state_->threads == 0) {
            state_->queue.pop_back();
            return false;
        }
    }
    return true;
}

std::string picture_id(uint64_t message, const std::vector<size_t>& path, size_t position) {
    return answer::path_id("guide-picture", message, path) + "-" + std::to_string(position);
}

// The scale is the smallest of fit-to-width, fit-to-height and 3. For example, 100×50 in a 400×400
// area gives min(4, 8, 3) = 3, so 300×150. The width is also capped at the area's width, taken as
// 0 when negative.
std::pair<uint32_t, uint32_t> drawn_size(uint32_t width, uint32_t height, float max_width, float max_height) {
    if (width == 0 || height == 0) return {0, 0};
    float s = std::min({max_width / static_cast<float>(width), max_height / static_cast<float>(height), 3.f});
    auto w = static_cast<uint32_t>(s * static_cast<float>(width));
    auto h = static_cast<uint32_t>(s * static_cast<float>(height));
    return {std::min(w, static_cast<uint32_t>(std::max(0.f, max_width))), h};
}

// Quadratic ease-out over 0.22 s: at 0.11 s, t = 0.5 gives 0.75, and from 0.22 s on it stays 1.
float fade_opacity(std::chrono::duration<double> elapsed, bool reduce_motion) {
    if (reduce_motion) return 1;
    double t = std::clamp(elapsed.count() / 0.22, 0.0, 1.0);
    return static_cast<float>(1 - (1 - t) * (1 - t));
}

}  // namespace kivrel::guide::pictures
