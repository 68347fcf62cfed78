#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "emu_nds/gpu3d/render.hpp"
#include "emu_nds/gpu3d/render/finish.hpp"
#include "emu_nds/gpu3d/render/raster.hpp"

namespace emu_nds::gpu3d::render {

namespace {

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "kivrel: %s\n", message);
    std::abort();
}

}  // namespace

void draw_band(const Scene& scene, pixel::Buffers& buffers, Path path) {
    if (buffers.colour.size() < buffers.pixels || buffers.depth.size() < buffers.pixels ||
        buffers.attributes.size() < buffers.pixels)
        throw std::logic_error("band buffers shorter than the band");
    std::fill(buffers.stencil.begin(), buffers.stencil.end(), uint8_t{0});
    finish::rear_plane(scene, buffers);
    const auto& config = scene.config;
    if (config.anti_aliasing &&
        (buffers.colour.size() < 2 * buffers.pixels || buffers.depth.size() < 2 * buffers.pixels ||
         buffers.attributes.size() < 2 * buffers.pixels))
        throw std::logic_error("band buffers lack the layer beneath");
    finish::farthest(config, buffers);
    raster::Band band{buffers.scale, buffers.first_row, buffers.rows};
    // Margin rows need no colours, and nothing at all without edge marking, the only pass that
    // reads them: the general path draws them whole, as the reference.
    if (path == Path::specialised) {
        const auto [own_first, own_end] = buffers.own_rows();
        band.own_first = buffers.first_row + own_first;
        band.own_end = buffers.first_row + own_end;
        band.fill_margins = config.edge_marking;
    }
    const int band_end = buffers.first_row + buffers.rows;
    bool shadow_drawn = false;
    raster::Points points;
    const int s = buffers.scale;
    // The scene's lists, held here as the drawing writes through other pointers.
    const polygon::Polygon* const polygons = scene.polygons.data();
    const size_t polygon_count = scene.polygons.size(), vertex_count = scene.vertices.size();
    const uint32_t* const order = scene.order.data();
    const size_t order_count = scene.order.size();
    // Whether a polygon's rows may reach the band, and its vertices are in the list. At scale 1
    // they are its native lines top .. bottom (the last only of an outline); scaled rows come from
    // sub-pixel positions, within a native line of top * s .. (bottom + 1) * s.
    const int64_t top_limit = s == 1 ? band_end - 1 : raster::detail::floor_div(band_end + s, s);
    const int64_t bottom_limit =
        s == 1 ? buffers.first_row : -raster::detail::floor_div(-int64_t{buffers.first_row}, s) - 2;
    auto reaches = [&](const polygon::Polygon& p) {
        return p.top <= top_limit && p.bottom >= bottom_limit &&
               size_t{p.first_vertex} + p.vertex_count <= vertex_count;
    };
    // The polygons to visit, in drawing order: those that may reach the band, and shadow polygons
    // wherever they lie, as they may reset the stencil.
    // Each thread keeps its list from band to band, so frames allocate nothing once it has grown.
    thread_local std::vector<uint32_t> visits;
    if (visits.size() < order_count) visits.resize(order_count);
    size_t visit_count = 0;
    for (size_t at = 0; at < order_count; ++at) {
        const uint32_t index = order[at];
        if (index >= polygon_count) continue;
        const polygon::Polygon& p = polygons[index];
        visits[visit_count] = index;
        visit_count += reaches(p) || ((p.attributes >> 4) & 3) == 3;
    }
    // Polygons that only blend change the depths of margin rows only when they write translucent
    // depths, and never their opaque IDs: without any such polygon drawn they leave the margins out.
    raster::Band own_only = band;
    own_only.fill_margins = false;
    bool blends_keep_margins = false;
    if (band.fill_margins)
        for (size_t i = 0; i < visit_count; ++i)
            blends_keep_margins |= (polygons[visits[i]].attributes & (1u << 11)) != 0;
    for (size_t i = 0; i < visit_count; ++i) {
        const polygon::Polygon& p = polygons[visits[i]];
        // Polygons wholly outside the band's rows draw nothing but may still reset the stencil.
        const uint32_t mode = (p.attributes >> 4) & 3;
        if (mode == 3) {
            if (((p.attributes >> 24) & 63) == 0) {
                if (shadow_drawn) std::fill(buffers.stencil.begin(), buffers.stencil.end(), uint8_t{0});
                shadow_drawn = false;
            } else {
                shadow_drawn = true;
            }
            if (!reaches(p)) continue;
        }
        // The next polygon's vertices are fetched into the cache while this one is drawn.
        const polygon::Polygon& next = polygons[visits[i + 1 < visit_count ? i + 1 : i]];
        if (size_t{next.first_vertex} + next.vertex_count <= vertex_count) {
            const auto* first = reinterpret_cast<const char*>(scene.vertices.data() + next.first_vertex);
            const auto* last =
                reinterpret_cast<const char*>(scene.vertices.data() + next.first_vertex + next.vertex_count);
            for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
            __builtin_prefetch(last - 1);
        }
        pixel::PolygonTarget target(buffers, scene, p);
        size_t n = raster::prepare(scene.vertices.data() + p.first_vertex, p.vertex_count, s, points);
        if (((p.attributes >> 16) & 31) == 0 || p.zero_area) {
            raster::outline(points, n, band, scene.depth_from_w, target);
        } else {
            bool anti_aliased = config.anti_aliasing && mode != 3 && !p.translucent;
            if (path == Path::specialised)
                pixel::fill(target, points, n, !blends_keep_margins && target.only_blends() ? own_only : band,
                            scene.depth_from_w, anti_aliased);
            else
                raster::fill<true>(points, n, band, scene.depth_from_w, target, anti_aliased);
        }
    }
    if (config.edge_marking) finish::edge_marking(config, buffers);
    if (config.fog) finish::fog(config, buffers);
    if (config.anti_aliasing) finish::anti_alias(buffers);
}

void Mailbox::post(Drawn drawn) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        drawn_.push_back(std::move(drawn));
        wake = awaited_ != 0 && drawn_.size() - next_ >= awaited_;
        if (wake) awaited_ = 0;
    }
    if (wake) arrived_.notify_one();
}

void Mailbox::wait(size_t count) {
    std::unique_lock lock(mutex_);
    while (drawn_.size() - next_ < count) {
        awaited_ = count;
        arrived_.wait(lock);
    }
    awaited_ = 0;
}

Drawn Mailbox::take() {
    std::unique_lock lock(mutex_);
    while (drawn_.size() == next_) {
        awaited_ = 1;
        arrived_.wait(lock);
    }
    awaited_ = 0;
    Drawn drawn = std::move(drawn_[next_++]);
    if (next_ == drawn_.size()) {
        drawn_.clear();
        next_ = 0;
    }
    return drawn;
}

workers::Job draw_job(std::shared_ptr<Mailbox> mailbox, pixel::Buffers buffers, std::shared_ptr<const Scene> scene,
                      size_t index, bool scaled) {
    return workers::Job([mailbox = std::move(mailbox), buffers = std::move(buffers), scene = std::move(scene), index,
                         scaled]() mutable {
        const auto began = std::chrono::steady_clock::now();
        std::exception_ptr failure;
        try {
            draw_band(*scene, buffers);
        } catch (...) {
            failure = std::current_exception();
        }
        const int64_t cost = std::chrono::nanoseconds(std::chrono::steady_clock::now() - began).count();
        scene.reset();
        mailbox->post(Drawn{std::move(buffers), index, failure, scaled, cost});
        mailbox.reset();
    });
}

Renderer::Renderer() : Renderer(workers::budget_for(std::thread::hardware_concurrency())) {}

Renderer::Renderer(unsigned worker_budget) : workers_(worker_budget) {}

Renderer::~Renderer() {
    // Bands first, then the pool (joining its threads), then the mailbox.
    bands.clear();
    scaled_bands.clear();
}

void Renderer::receive() {
    Drawn drawn = mailbox_->take();
    if (outstanding > 0) --outstanding;
    auto& list = drawn.scaled ? scaled_bands : bands;
    if (drawn.index >= list.size()) fatal("a drawn band has no place");
    list[drawn.index].buffers = std::move(drawn.buffers);
    list[drawn.index].cost = drawn.cost;
    if (drawn.failure) std::rethrow_exception(drawn.failure);
}

void Renderer::receive(size_t count) {
    count = std::min(count, outstanding);
    if (count > 1) mailbox_->wait(count);
    for (; count > 0; --count) receive();
}

void Renderer::set_scale(int requested) {
    int next = std::clamp(requested == 0 ? 1 : requested, 1, 8);
    if (next == scale) return;
    receive_all();
    scale = next;
    scaled_bands = scale > 1 ? render::bands(scale, 16) : std::vector<Band>{};
    scaled_fresh = scale > 1;
}

Scene& Renderer::writable_scene() {
    if (scene.use_count() > 1) scene = std::make_shared<Scene>(*scene);
    return *scene;
}

void Renderer::dispatch() {
    std::vector<workers::Job> jobs;
    jobs.reserve(bands.size() + scaled_bands.size());
    auto take = [&](Band& band, size_t index, bool scaled) {
        if (!band.buffers) fatal("every band is back");
        jobs.push_back(draw_job(mailbox_, std::move(*band.buffers), scene, index, scaled));
        band.buffers.reset();
    };
    // The machine reads native lines while the frame is drawn: those bands go first, in order.
    for (size_t i = 0; i < bands.size(); ++i) take(bands[i], i, false);
    // Then the longest scaled bands of the last frame: the short ones left for the end even out the
    // threads as they run dry.
    std::vector<size_t> order(scaled_bands.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return scaled_bands[a].cost > scaled_bands[b].cost; });
    for (size_t i : order) take(scaled_bands[i], i, true);
    scaled_fresh = false;
    outstanding = jobs.size();
    workers_.run(std::move(jobs));
}

}  // namespace emu_nds::gpu3d::render
