#pragma once
// The renderer front: the frame cut into bands, each owning its buffers between jobs.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <utility>
#include <vector>

#include "emu_nds/gpu3d/render/pixel.hpp"
#include "emu_nds/gpu3d/render/scene.hpp"
#include "emu_nds/gpu3d/render/workers.hpp"

namespace emu_nds::gpu3d::render {

struct Band {
    int start = 0;  // own lines at the band's scale, end exclusive
    int end = 0;
    std::optional<pixel::Buffers> buffers;  // absent while a job holds them
    int64_t cost = 0;  // nanoseconds its last drawing took, 0 before the first
};

// `count` bands over the 192 x scale lines, each holding one native line above and below its own.
std::vector<Band> bands(int scale, int count);

// A finished band job's result.
struct Drawn {
    pixel::Buffers buffers;
    size_t index = 0;
    std::exception_ptr failure;
    bool scaled = false;
    int64_t cost = 0;
};

// Finished bands on their way back to the renderer's thread. A waiting receiver is woken once as
// many results are in as it waits for, not once per band.
class Mailbox {
public:
    // Never blocks.
    void post(Drawn drawn);
    // Waits until at least `count` results are in.
    void wait(size_t count);
    // Waits for a result and takes the oldest.
    Drawn take();

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Drawn> drawn_;  // taken from `next_` on; kept allocated between frames
    size_t next_ = 0;
    size_t awaited_ = 0;  // results the receiver sleeps for, 0 while it is awake
};

// How a band job fills polygons: through spans and targets specialised per polygon, or through the
// reference spans and the target's general shading (the same pixels, more slowly).
enum class Path { specialised, general };

// Draws one band of a scene into its buffers.
void draw_band(const Scene& scene, pixel::Buffers& buffers, Path path = Path::specialised);

workers::Job draw_job(std::shared_ptr<Mailbox> mailbox, pixel::Buffers buffers, std::shared_ptr<const Scene> scene,
                      size_t index, bool scaled);

class Renderer {
public:
    Renderer();
    // A renderer whose pool starts at most `worker_budget` threads.
    explicit Renderer(unsigned worker_budget);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    std::vector<Band> bands;         // native, 8 once the first frame is submitted
    std::vector<Band> scaled_bands;  // 16 at the render scale, none at scale 1
    std::shared_ptr<Scene> scene = std::make_shared<Scene>();
    int scale = 1;
    size_t outstanding = 0;
    // The scaled bands were made by a scale change and hold no frame yet.
    bool scaled_fresh = false;

    // Waits for one finished band and puts its buffers back; rethrows a job's failure.
    void receive();
    // Waits until `count` bands are finished (woken once) and puts that many back.
    void receive(size_t count);
    void receive_all() { receive(outstanding); }
    // Clamps to 1..8 (0 is 1); on a change waits for every band and remakes the scaled bands.
    void set_scale(int requested);
    // A Scene no job still reads, copied when one does.
    Scene& writable_scene();
    // Sends one job per native band in order, then per scaled band, longest in the last frame first.
    void dispatch();
    // Other work for the render workers (the scaled screens' bands).
    void run(std::vector<workers::Job> jobs) { workers_.run(std::move(jobs)); }
    const workers::Workers& workers() const { return workers_; }

private:
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    workers::Workers workers_;
};

}  // namespace emu_nds::gpu3d::render
