#pragma once
// Wiki pictures on the app side: the targets of an answer block, the "guide-picture" worker that
// decodes and scales one picture, the runner that keeps at most four of them going, and the
// sizes a picture cell draws with.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "emu_guide/markdown.hpp"
#include "emu_guide/pictures.hpp"
#include "uifw/image.hpp"

namespace kivrel::guide::pictures {

// The targets of the picture blocks inside one answer block, in document order.
std::vector<std::string> targets(const emu_guide::markdown::Block& block);
// Whether the block is, or holds at any depth, a picture block.
bool has_pictures(const emu_guide::markdown::Block& block);

// Decoded RGBA pixels, before they become a UI image.
struct Pixels {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// Any kind the picture reader knows by its signature (PNG, JPEG, GIF, WebP, BMP, ...); none for
// anything else, and for a picture beyond the reader's size limits (refused before decoding).
std::optional<Pixels> decode(std::span<const uint8_t> bytes);
// All four corners at most alpha 15.
bool transparent(const Pixels& p);
// Small pictures enlarged by a whole factor (nearest neighbour), large ones shrunk to 1600 on
// the longest side (triangle filter), the rest kept.
Pixels scaled(const Pixels& p);

struct Decoded {
    std::string page;
    uifw::Image image;
    uint32_t width = 0, height = 0;
    bool transparent = false;
};

struct Loading {};
struct Failed {};
struct Ready {
    Decoded decoded;
    std::chrono::steady_clock::time_point shown_at;
};
using Shown = std::variant<Loading, Failed, Ready>;

// The worker's body: fetch, decode, scale, BGRA. None when any step fails.
std::optional<Decoded> work(const emu_guide::pictures::PictureStore& store, const emu_guide::pictures::Wiki& wiki,
                            const std::string& target);

// Runs jobs on at most `limit` threads named "guide-picture"; the rest wait in a queue. Threads
// end when the queue is empty; the runner may be destroyed while they run.
class Runner {
public:
    explicit Runner(size_t limit = 4);
    // False when no thread could be started and none is running to take the job (it is dropped).
    bool start(std::function<void()> job);
    size_t running() const;

private:
    struct State {
        std::mutex lock;
        std::deque<std::function<void()>> queue;
        size_t threads = 0;
        size_t limit = 4;
    };
    std::shared_ptr<State> state_;
};

// "guide-picture-{message}-{path}-{position}".
std::string picture_id(uint64_t message, const std::vector<size_t>& path, size_t position);

// The drawn size of a ready picture: at most three times its size, within the area.
std::pair<uint32_t, uint32_t> drawn_size(uint32_t width, uint32_t height, float max_width, float max_height);
// The opacity of a picture `elapsed` after it arrived (0.22 s ease-out; 1 with reduced motion).
float fade_opacity(std::chrono::duration<double> elapsed, bool reduce_motion);

}  // namespace kivrel::guide::pictures
