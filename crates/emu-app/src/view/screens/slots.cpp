/*
 * Keeps one cached picture for each placement and rebuilds it only when its key (screen, target
 * size, frame serial, style, rotation) changes. A refresh first trims or grows the slot list and
 * collects any finished GPU batch without waiting. It then prepares each changed screen's frame,
 * chooses a GPU kernel for the sharp, smooth and rounded styles, and submits one batch when the
 * upscaler is ready and idle. A changed slot gets a processor picture at once unless it is marked
 * for GPU work and already shows something; that picture is flagged quick while a GPU picture is
 * on its way. After a submit it waits up to four milliseconds for the batch, and in_flight_ ties
 * each returned texture back to the slot and key it was asked for.
 */
#include "view/screens/slots.hpp"

#include <algorithm>

#include "filter/filter.hpp"
#include "video/video.hpp"

namespace kivrel::view::screens {

using emu_core::video::Frame;

Frame prepare(const Frame& frame, const color::Table* table, layout::Rotation rotation) {
    // Colour correction runs on the frame before it is turned.
    if (table) return filter::turn(color::corrected(frame, *table), rotation);
    return filter::turn(frame, rotation);
}

Frame quick_picture(const Frame& prepared, DrawingStyle style, uint32_t k, uint32_t frame_factor,
                    layout::Rotation rotation, bool upscaler_failed) {
    // A frame factor of zero counts as one.
    const uint32_t factor = std::max<uint32_t>(frame_factor, 1);
    switch (style) {
        case DrawingStyle::Sharp:
        case DrawingStyle::Smooth: return filter::enlarge(prepared, k);
        case DrawingStyle::Rounded:
            // Scale2x or Scale3x is used only when the upscaler failed and the frame is at native
            // size: Scale2x for k of 2 or less, Scale3x above that. Otherwise the frame is plainly
            // enlarged.
            if (upscaler_failed && factor == 1) return k <= 2 ? filter::scale2x(prepared) : filter::scale3x(prepared);
            return filter::enlarge(prepared, k);
        case DrawingStyle::LcdGrid:
        case DrawingStyle::Scanlines: {
            // The mask cell spans one native pixel after enlargement: k 3 with frame factor 2
            // gives cells of 6 device pixels. A cell of 1 leaves no room for a mask.
            const uint32_t cell = k * factor;
            if (cell == 1) return prepared;
            const auto mask = style == DrawingStyle::LcdGrid ? filter::lcd_grid(cell) : filter::scanlines(cell);
            return filter::shade(prepared, k, mask.turned(rotation));
        }
    }
    return prepared;
}

void Slots::invalidate() {
    for (auto& s : slots_) {
        // A zero size makes the stored key differ from wanted keys of nonzero size, so the next
        // refresh rebuilds the slot while its current picture stays on screen.
        if (s.key) s.key->width = s.key->height = 0;
    }
}

std::vector<uifw::Image> Slots::refresh(std::span<const layout::Placement> placements, const Source& src) {
    // Without an upscaler no GPU work happens, so only the freed images matter.
    return refresh_with(placements, src, nullptr).freed;
}

Refreshed Slots::refresh(std::span<const layout::Placement> placements, const Source& src, Upscaler& upscaler) {
    return refresh_with(placements, src, &upscaler);
}

void Slots::clear_picture(Slot& slot, std::vector<uifw::Image>& freed, Upscaler* upscaler) {
    // The image goes to the caller to free. A texture is handed back only when an upscaler is
    // given.
    if (slot.image) freed.push_back(*slot.image);
    if (slot.texture && upscaler) upscaler->recycle(*slot.texture);
    slot.image.reset();
    slot.texture.reset();
}

void Slots::place_upscaled(std::vector<uifw::GpuTexture> textures, std::span<const std::optional<ImageKey>> wanted,
                           std::vector<uifw::Image>& freed, Upscaler& upscaler) {
    auto same_look = [](const ImageKey& a, const ImageKey& b) {
        return a.screen == b.screen && a.rotation == b.rotation && a.width == b.width && a.height == b.height &&
               a.style == b.style;
    };
    // Textures come back in request order, so texture i belongs to in_flight_[i]. Textures beyond
    // the recorded requests are recycled below.
    const size_t n = std::min(textures.size(), in_flight_.size());
    std::vector<bool> placed(textures.size(), false);
    for (size_t i = 0; i < n; ++i) {
        const InFlight& f = in_flight_[i];
        if (f.slot >= slots_.size() || f.slot >= wanted.size() || !wanted[f.slot]) continue;
        // A slot whose wanted look changed since the request (screen, size, style or rotation)
        // refuses the texture. A newer serial alone does not.
        if (!same_look(*wanted[f.slot], f.key)) continue;
        Slot& slot = slots_[f.slot];
        const bool stale = !slot.shows() || !slot.key || !same_look(*slot.key, f.key) ||
                           slot.key->serial < f.key.serial || (slot.quick && slot.key->serial == f.key.serial);
        if (!stale) continue;
        // A texture of another size than the one asked for is not shown.
        if (textures[i].width != f.key.width || textures[i].height != f.key.height) continue;
        clear_picture(slot, freed, &upscaler);
        slot.texture = textures[i];
        placed[i] = true;
        slot.key = f.key;
        slot.quick = false;
    }
    for (size_t i = 0; i < textures.size(); ++i)
        if (!placed[i]) upscaler.recycle(textures[i]);
    // Every texture of the batch is now either placed or recycled, so nothing stays in flight.
    in_flight_.clear();
}

Refreshed Slots::refresh_with(std::span<const layout::Placement> placements, const Source& src, Upscaler* up) {
    Refreshed out;
    // Dropped slots give up their pictures before the list is resized.
    while (slots_.size() > placements.size()) {
        clear_picture(slots_.back(), out.freed, up);
        slots_.pop_back();
    }
    slots_.resize(placements.size());
    const auto targets = target_sizes(placements, src.scale_factor);

    std::vector<std::optional<ImageKey>> wanted(placements.size());
    std::vector<const Frame*> frames(placements.size(), nullptr);
    for (size_t i = 0; i < placements.size(); ++i) {
        const auto& p = placements[i];
        const Frame* frame = p.screen < src.frames.size() ? src.frames[p.screen] : nullptr;
        if (!frame || frame->width == 0 || frame->height == 0) continue;  // keeps what it shows
        frames[i] = frame;
        wanted[i] = ImageKey{p.screen, targets[i].width, targets[i].height, src.serial, src.style, p.rotation};
    }

    // Installs a finished batch, waiting up to `wait`. An upscaler error also discards the
    // in-flight record.
    auto take = [&](std::chrono::microseconds wait) {
        if (!up) return;
        auto taken = up->take(wait);
        if (taken.error) {
            out.error = std::move(taken.error);
            in_flight_.clear();
        }
        if (taken.textures) place_upscaled(std::move(*taken.textures), wanted, out.freed, *up);
    };
    // The previous batch is collected first, so its pictures can land before deciding what still
    // needs rebuilding.
    take(std::chrono::microseconds(0));

    const bool gpu_style =
        src.style == DrawingStyle::Sharp || src.style == DrawingStyle::Smooth || src.style == DrawingStyle::Rounded;
    struct Pending {
        size_t slot;
        Frame prepared;
        uint32_t factor;
        std::optional<Kernel> kernel;
    };
    std::vector<Pending> pending;
    bool would_request = false;
    for (size_t i = 0; i < placements.size(); ++i) {
        if (!wanted[i]) continue;
        Slot& slot = slots_[i];
        // A slot that already shows exactly the wanted key is left alone.
        if (slot.shows() && slot.key && *slot.key == *wanted[i]) continue;
        const auto& p = placements[i];
        const Frame* frame = frames[i];
        uint32_t frame_factor = 1;
        // The frame factor is frame pixels per native pixel: a 480-wide frame of a 240-wide screen
        // gives 2. An unknown native size keeps 1.
        if (p.screen < src.native.size() && src.native[p.screen].width > 0)
            frame_factor = std::max<uint32_t>(1, frame->width / src.native[p.screen].width);
        Pending pend{i, prepare(*frame, src.table, p.rotation), frame_factor, std::nullopt};
        if (gpu_style) {
            const TargetSize t = targets[i];
            const Frame& f = pend.prepared;
            std::optional<Kernel> k;
            switch (src.style) {
                case DrawingStyle::Sharp: k = Kernel::Sharp; break;
                case DrawingStyle::Smooth:
                    // Smooth goes to the GPU only when smooth_wants_gpu agrees. It uses the smooth
                    // kernel only when enlarging on both axes, otherwise sharp.
                    if (smooth_wants_gpu(t, f.width, f.height))
                        k = (t.width > f.width && t.height > f.height) ? Kernel::Smooth : Kernel::Sharp;
                    break;
                default: {
                    const uint32_t cell = frame_factor;
                    // The target is compared with the native-size frame, which is the frame
                    // divided by its factor (never zero). Example: a 480×320 frame with factor 2
                    // and a 600×400 target gives Rounded.
                    k = (t.width > f.width / cell && t.height > f.height / cell) ? Kernel::Rounded : Kernel::Sharp;
                }
            }
            // would_request records GPU need even when the upscaler is not ready, so a set-up
            // error is reported only by a refresh that needs GPU work.
            if (k) would_request = true;
            // A kernel is attached only when the upscaler is ready. Otherwise the slot gets a
            // processor picture.
            if (k && up && up->ready()) pend.kernel = k;
        }
        pending.push_back(std::move(pend));
    }

    std::vector<GpuRequest> requests;
    for (const auto& pend : pending)
        if (pend.kernel)
            requests.push_back({pend.slot, &pend.prepared, pend.factor, targets[pend.slot].width,
                                targets[pend.slot].height, *pend.kernel});
    bool committed = false;
    // Work is submitted only when no batch is on the GPU. A busy upscaler leaves these slots to
    // the quick pictures below and to a later refresh.
    if (!requests.empty() && up && up->ready() && !up->busy()) {
        if (auto e = up->submit(requests)) {
            out.error = std::move(e);
            in_flight_.clear();
        } else {
            committed = true;
            in_flight_.clear();
            // in_flight_ is rebuilt in request order to match the textures take will return.
            for (const auto& r : requests) in_flight_.push_back({r.slot, *wanted[r.slot]});
        }
    }
    if (would_request && up && up->failed())
        if (auto e = up->take_start_error()) out.error = std::move(e);

    // Rounded falls back to Scale2x or Scale3x when either the source says the upscaler failed or
    // this one has failed.
    const bool failed = src.upscaler_failed || (up && up->failed());
    for (auto& pend : pending) {
        Slot& slot = slots_[pend.slot];
        const bool marked = pend.kernel && up && up->ready();
        // A slot marked for GPU work that already shows something keeps it until the GPU picture
        // arrives, so no processor redraw is made for it.
        if (marked && slot.shows()) continue;
        const auto& p = placements[pend.slot];
        const uint32_t k = quick_factor(p.width, src.scale_factor, pend.prepared.width);
        const Frame pixels = quick_picture(pend.prepared, src.style, k, pend.factor, p.rotation, failed);
        clear_picture(slot, out.freed, up);
        slot.image = video::render_image(pixels, 1);
        slot.key = wanted[pend.slot];
        slot.quick = marked;
    }
    // After a submit, waits up to 4 ms so the GPU pictures may be placed in this same refresh.
    if (committed) take(std::chrono::microseconds(4000));
    // Reports a batch still on the GPU after that wait.
    out.in_flight = up && up->busy();
    return out;
}

}  // namespace kivrel::view::screens
