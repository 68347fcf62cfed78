// Scaled screens: engine A recomposed with the high-resolution 3D layer; native pictures enlarged.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "emu_nds/display.hpp"
#include "emu_nds/hardware.hpp"

namespace emu_nds::display {

namespace {

using gpu2d::compose::LAYER_BACKDROP;
using gpu2d::compose::LAYER_NONE;
using gpu2d::compose::LAYER_SPRITES;

// Each of the 256 pixels of `row` repeated s times along `out`.
template <size_t S>
void repeat_pixels(const uint32_t* row, uint32_t* out) {
    // The fixed count lets each inner loop be unrolled for the common scales.
    for (size_t x = 0; x < 256; ++x)
        for (size_t i = 0; i < S; ++i) out[x * S + i] = row[x];
}

void repeat_pixels(const uint32_t* row, size_t s, uint32_t* out) {
    // Scales 2 to 4 use the fixed versions; any other count fills each run with fill_n.
    switch (s) {
    case 2: return repeat_pixels<2>(row, out);
    case 3: return repeat_pixels<3>(row, out);
    case 4: return repeat_pixels<4>(row, out);
    default:
        for (size_t x = 0; x < 256; ++x) std::fill_n(out + x * s, s, row[x]);
    }
}

// Native row `row` (256 pixels) as s rows of 256s pixels at `out`.
void enlarge_row(const uint32_t* row, int s, uint32_t* out) {
    // The first output row is built once and copied to the other s-1 rows; `out` must hold 256*s*s
    // pixels.
    const size_t su = static_cast<size_t>(s), w = 256 * su;
    repeat_pixels(row, su, out);
    for (size_t r = 1; r < su; ++r) std::copy_n(out, w, out + r * w);
}

// One colour channel (0-63) after master brightness, as 8 bits.
uint32_t channel_level(uint32_t v, unsigned mode, uint32_t f) {
    // Mode 1 moves the channel towards 63 and mode 2 towards 0 by f/16; other modes leave it. Six
    // bits become eight by repeating the top bits, so 63 gives 255. With v 32, mode 1 and f 8: 32
    // + (8*31 >> 4) = 47, then 190.
    if (mode == 1)
        v += (f * (63 - v)) >> 4;
    else if (mode == 2)
        v -= (v * f) >> 4;
    return (v << 2) | (v >> 4);
}

// `screen_pixel` for one MASTER_BRIGHT value, by table.
class ScreenColour {
public:
    // Factors above 16 act as 16. The 64 levels are computed once, so each pixel costs three
    // lookups yet matches screen_pixel.
    explicit ScreenColour(uint16_t master_bright) {
        const uint32_t f = std::min(16u, master_bright & 31u);
        const unsigned mode = master_bright >> 14;
        for (uint32_t v = 0; v < 64; ++v) level_[v] = static_cast<uint8_t>(channel_level(v, mode, f));
    }
    uint32_t operator()(uint32_t c) const {
        // Channel bits 0-5 go to bits 16-23, 6-11 to 8-15 and 12-17 to 0-7, with alpha 0xFF.
        return 0xFF000000u | uint32_t{level_[c & 63]} << 16 | uint32_t{level_[(c >> 6) & 63]} << 8 |
               level_[(c >> 12) & 63];
    }

private:
    std::array<uint8_t, 64> level_{};
};

// A layer id and the pixel it gives at one position; LAYER_NONE with 0 pads unused slots.
struct Layer {
    unsigned id = LAYER_NONE;
    uint32_t pixel = 0;
};

// The first N layers of native pixel x, walked front to back as the native composition does, then
// the backdrop and "nothing".
template <int N>
void front_layers(const LineRecord& r, unsigned x, Layer (&found)[N]) {
    // e.order lists backgrounds in drawing order and e.count how many; window bit 4 enables
    // sprites and bit w background w.
    const auto& e = r.effects;
    const auto& l = r.line_layers;
    const uint8_t window = l.window[x];
    const auto& sprite = l.sprites[x];
    const bool has_sprite = sprite.colour != 0 && (window & 0x10);
    int n = 0;
    auto add = [&](unsigned id, uint32_t pixel) {
        if (n < N) found[n++] = {id, pixel};
    };
    bool sprite_placed = !has_sprite;
    for (uint64_t i = 0; i < e.count && n < N; ++i) {
        const unsigned w = static_cast<unsigned>(e.order[i]);
        const unsigned priority = (e.priorities >> (w * 8)) & 3;
        // The sprite goes before the first background whose priority is not lower than its own, so
        // it wins ties.
        if (!sprite_placed && priority >= sprite.priority) {
            add(LAYER_SPRITES, sprite.colour);
            sprite_placed = true;
        }
        if (!((window >> w) & 1)) continue;
        if (w == 0) {
            // Background 0 is entered as a placeholder with bits 18-22 set to 31, whatever it
            // drew; recompose swaps in each 3D sample.
            add(0, 0xC0000000u | (31u << 18));
            continue;
        }
        const uint32_t p = l.backgrounds[w][x];
        // A zero pixel from another background counts as transparent and is skipped.
        if (p) add(w, p);
    }
    if (!sprite_placed) add(LAYER_SPRITES, sprite.colour);
    // The backdrop always follows, and LAYER_NONE fills the rest, so every slot of `found` is set.
    add(LAYER_BACKDROP, e.backdrop);
    while (n < N) add(LAYER_NONE, 0);
}

}  // namespace

// The direct form of ScreenColour, computing each channel as it goes.
uint32_t screen_pixel(uint16_t master_bright, uint32_t c) {
    const uint32_t f = std::min(16u, master_bright & 31u);
    const unsigned mode = master_bright >> 14;
    return 0xFF000000u | channel_level(c & 63, mode, f) << 16 | channel_level((c >> 6) & 63, mode, f) << 8 |
           channel_level((c >> 12) & 63, mode, f);
}

void enlarge(const std::vector<uint32_t>& picture, int scale, std::vector<uint32_t>& out) {
    if (scale < 1) return;
    const size_t s = static_cast<size_t>(scale), w = 256 * s;
    // Stops after 192 lines or at the first line that `picture` or `out` cannot hold, so short
    // buffers are only partly filled.
    for (size_t l = 0; l < 192 && (l + 1) * 256 <= picture.size() && (l + 1) * s * w <= out.size(); ++l)
        enlarge_row(picture.data() + l * 256, scale, out.data() + l * s * w);
}

ScaledScreens ScaledScreens::enlarged(int scale, const std::vector<uint32_t>& a) {
    ScaledScreens out;
    // A scale of 1 or less gives an empty result with the default scale.
    if (scale <= 1) return out;
    const size_t s = static_cast<size_t>(scale), w = 256 * s;
    out.scale = scale;
    out.screen_a.resize(SCALED_BANDS);
    for (int k = 0; k < SCALED_BANDS; ++k) {
        auto& band = out.screen_a[static_cast<size_t>(k)];
        // Bands start opaque black, so lines missing from `a` stay black; each band covers
        // BAND_LINES native lines.
        band.assign(w * BAND_LINES * s, 0xFF000000u);
        for (int l = 0; l < BAND_LINES; ++l) {
            size_t native = static_cast<size_t>(k * BAND_LINES + l);
            if ((native + 1) * 256 <= a.size())
                enlarge_row(a.data() + native * 256, scale, band.data() + static_cast<size_t>(l) * s * w);
        }
    }
    // One record per native line, none yet recorded.
    out.lines.resize(192);
    out.recorded.assign(192, 0);
    return out;
}

void ScaledScreens::hand_off(unsigned line, const uint32_t* row_a, const gpu2d::Engine2d& engine_a) {
    // Does nothing unless scaling is on and the records were set up by enlarged or
    // finish_scaled_screens.
    if (scale <= 1 || line >= 192 || lines.size() < 192 || recorded.size() < 192) return;
    LineRecord& r = lines[line];
    // The native output is kept for every line; layers only when engine A shows 3D on it.
    std::copy_n(row_a, 256, r.output.begin());
    r.has_layers = false;
    if (engine_a.shows_3d && engine_a.layers) {
        r.has_layers = true;
        // The recomposition reads the drawn backgrounds other than the 3D layer, the sprites and
        // the window; the other backgrounds keep what they held.
        const gpu2d::compose::LineLayers& from = *engine_a.layers;
        r.line_layers.drawn = from.drawn;
        r.line_layers.sprites = from.sprites;
        r.line_layers.window = from.window;
        for (size_t w = 1; w < 4; ++w)
            if (from.drawn[w]) r.line_layers.backgrounds[w] = from.backgrounds[w];
        // The effects are recomputed from the layers just copied, so they match what front_layers
        // will walk.
        r.effects = engine_a.composer(r.line_layers);
        r.master_bright = engine_a.registers.master_bright;
        r.bg0_hofs = engine_a.registers.hofs[0];
    }
    // Marks the line for recompose; lines left unmarked keep the band's old pixels.
    recorded[line] = 1;
}

void ScaledScreens::copy_a(std::vector<uint32_t>& out) const {
    size_t at = 0;
    for (const auto& band : screen_a) {
        // Bands are laid end to end into `out`, stopping when it is full.
        size_t n = std::min(band.size(), out.size() - at);
        std::copy_n(band.begin(), n, out.begin() + static_cast<ptrdiff_t>(at));
        at += n;
        if (at == out.size()) return;
    }
}

void recompose(const BandSource& source, size_t k, std::vector<uint32_t>& band) {
    const int s = source.scale;
    if (s < 1) return;
    const size_t su = static_cast<size_t>(s), w = 256 * su;
    struct Plan {
        Layer top, second;
        uint32_t fallback = 0;
        bool enabled = false;
        bool direct = false;  // the 3D layer on top without effects: each sample's own colour
        uint8_t sprite_mode = 0, sprite_alpha = 0;
    };
    std::array<Plan, 256> plans;
    std::array<bool, 256> planned{};
    // Lines beyond the records or the band stop the loop.
    for (size_t l = 0; l < BAND_LINES; ++l) {
        const size_t native = k * BAND_LINES + l;
        if (native >= source.lines.size() || native >= source.recorded.size()) break;
        if ((l + 1) * su * w > band.size()) break;
        uint32_t* rows = band.data() + l * su * w;
        if (!source.recorded[native]) continue;
        const LineRecord& r = source.lines[native];
        // Lines without layers are the native result enlarged.
        if (!r.has_layers) {
            enlarge_row(r.output.data(), s, rows);
            continue;
        }
        const auto& e = r.effects;
        const ScreenColour colour(r.master_bright);
        bool any = false;
        for (unsigned x = 0; x < 256; ++x) {
            Plan& p = plans[x];
            // Background 0 is one of the first three layers at most once; the other two are then the
            // front two without it, which give the fallback colour.
            Layer three[3];
            front_layers(r, x, three);
            p.top = three[0];
            p.second = three[1];
            // Only pixels where background 0 is first or second are recomposed; the others repeat
            // the native output.
            planned[x] = p.top.id == 0 || p.second.id == 0;
            if (!planned[x]) continue;
            any = true;
            const auto& sprite = r.line_layers.sprites[x];
            p.enabled = (r.line_layers.window[x] & 0x20) != 0;
            p.sprite_mode = sprite.mode;
            p.sprite_alpha = sprite.alpha;
            // A pixel is direct when background 0 is on top and effects are off for it (window bit
            // 5 clear) or plain between it and the second layer.
            p.direct = p.top.id == 0 && (!p.enabled || e.plain(0, p.second.id));
            // The fallback composes the two front layers without background 0, for samples that
            // are transparent or off the rendered width.
            const Layer& t = p.top.id == 0 ? three[1] : three[0];
            const Layer& u = three[2];
            p.fallback = colour(e.apply(p.enabled, t.id, t.pixel, u.id, u.pixel, p.sprite_mode, p.sprite_alpha));
        }
        for (int j = 0; j < s; ++j) {
            uint32_t* out = rows + static_cast<size_t>(j) * w;
            // Scaled row j of native line L is row L*s+j of the 3D render; the band whose range
            // covers it supplies the samples.
            const int n = static_cast<int>(native) * s + j;
            const gpu3d::render::pixel::Buffers* buffers = nullptr;
            if (any)
                for (const auto& b : source.scaled_bands)
                    if (n >= b.start && n < b.end) {
                        buffers = b.buffers ? &*b.buffers : nullptr;
                        break;
                    }
            const int row = buffers ? n - buffers->first_row : -1;
            // Without samples for this row at this scale, or with too few, the native output is
            // repeated instead.
            if (!buffers || buffers->scale != s || row < 0 || row >= buffers->rows ||
                buffers->colour.size() < (static_cast<size_t>(row) + 1) * w) {
                repeat_pixels(r.output.data(), su, out);
                continue;
            }
            const uint32_t* samples = buffers->colour.data() + static_cast<size_t>(row) * w;
            // The 3D layer wraps at 512 native pixels, shifted by bg0_hofs; columns at or past w
            // have no sample. With s 2 and hofs 300, pixel 0 starts at column 600, so it uses the
            // fallback until the column wraps from 1023 to 0.
            const size_t wrap = 512 * su;
            // The 3D column of sub-pixel 0 of native pixel x, kept below `wrap`.
            size_t first = (su * r.bg0_hofs) % wrap;
            for (size_t x = 0; x < 256; ++x, first = first + su >= wrap ? first + su - wrap : first + su) {
                uint32_t* px = out + x * su;
                if (!planned[x]) {
                    std::fill_n(px, su, r.output[x]);
                    continue;
                }
                const Plan& p = plans[x];
                uint32_t last_sample = 0, last = p.fallback;
                size_t column = first;
                if (p.direct) {
                    for (size_t i = 0; i < su; ++i, column = column + 1 == wrap ? 0 : column + 1) {
                        const uint32_t sample = column < w ? samples[column] : 0;
                        // Direct pixels show the sample's own colour where its bits 18-22 are
                        // nonzero and the fallback elsewhere.
                        px[i] = ((sample >> 18) & 31) ? colour(sample) : p.fallback;
                    }
                    continue;
                }
                for (size_t i = 0; i < su; ++i, column = column + 1 == wrap ? 0 : column + 1) {
                    if (column >= w) {
                        px[i] = p.fallback;
                        continue;
                    }
                    const uint32_t sample = samples[column];
                    if (((sample >> 18) & 31) == 0) {
                        px[i] = p.fallback;
                        continue;
                    }
                    // Neighbouring sub-pixels often share a sample, so the blend is recomputed
                    // only when the sample changes.
                    if (sample != last_sample) {
                        // The sample's low 23 bits keep its colour and bits 18-22, with the top
                        // two bits set as in the placeholder.
                        const uint32_t layer = (sample & 0x7FFFFF) | 0xC0000000u;
                        const uint32_t top = p.top.id == 0 ? layer : p.top.pixel;
                        const uint32_t second = p.second.id == 0 ? layer : p.second.pixel;
                        last = colour(
                            e.apply(p.enabled, p.top.id, top, p.second.id, second, p.sprite_mode, p.sprite_alpha));
                        last_sample = sample;
                    }
                    px[i] = last;
                }
            }
        }
    }
}

}  // namespace emu_nds::display

namespace emu_nds::hardware {

void Hardware::finish_scaled_screens() {
    auto& renderer = gpu3d.renderer();
    auto missing = [&] {
        return static_cast<size_t>(std::count_if(renderer.scaled_bands.begin(), renderer.scaled_bands.end(),
                                                  [](const auto& b) { return !b.buffers; }));
    };
    // Waits for as many finished bands as scaled ones are missing, which takes one wake when no
    // native band is still out.
    for (size_t m; (m = missing()) > 0 && renderer.outstanding > 0;) renderer.receive(m);
    // Returns only after the wait above when scaling is off or the bands are not set up.
    if (scaled.scale <= 1 || scaled.screen_a.size() != display::SCALED_BANDS) return;

    auto source = std::make_shared<display::BandSource>();
    // Lines and records move into one shared source that every job reads at once without copying.
    source->lines = std::move(scaled.lines);
    source->recorded = std::move(scaled.recorded);
    // Bands not drawn since a scale change would show no 3D at all: leave them out, so the lines
    // show their native result enlarged until the first frame at the new scale is drawn.
    const bool lend = !renderer.scaled_fresh;
    if (lend) source->scaled_bands = std::move(renderer.scaled_bands);
    source->scale = scaled.scale;
    scaled.lines.clear();
    scaled.recorded.clear();
    if (lend) renderer.scaled_bands.clear();

    // Each job puts its band back in its own slot; the last one to finish wakes this thread, which
    // so waits for the whole batch at most once.
    struct Recomposition {
        std::array<std::vector<uint32_t>, display::SCALED_BANDS> bands;
        std::array<std::exception_ptr, display::SCALED_BANDS> failures;
        std::mutex mutex;
        std::condition_variable done;
        int left = display::SCALED_BANDS;
    };
    auto batch = std::make_shared<Recomposition>();
    std::vector<gpu3d::render::workers::Job> jobs;
    jobs.reserve(display::SCALED_BANDS);
    for (size_t k = 0; k < display::SCALED_BANDS; ++k) {
        std::shared_ptr<const display::BandSource> share = source;
        // Each job owns its band's vector and puts it back into its slot under the mutex; a thrown
        // error is kept rather than lost.
        jobs.emplace_back([batch, share = std::move(share), band = std::move(scaled.screen_a[k]), k]() mutable {
            std::exception_ptr failure;
            try {
                display::recompose(*share, k, band);
            } catch (...) {
                failure = std::current_exception();
            }
            // The share is dropped before counting down, so once left reaches 0 only `source`
            // holds the records.
            share.reset();
            bool last;
            {
                std::lock_guard lock(batch->mutex);
                batch->bands[k] = std::move(band);
                batch->failures[k] = failure;
                last = --batch->left == 0;
            }
            if (last) batch->done.notify_one();
        });
        // Leaves the moved-from vector empty while the job holds the band.
        scaled.screen_a[k].clear();
    }
    renderer.run(std::move(jobs));
    std::exception_ptr failure;
    {
        std::unique_lock lock(batch->mutex);
        batch->done.wait(lock, [&] { return batch->left == 0; });
    }
    for (size_t k = 0; k < display::SCALED_BANDS; ++k) {
        scaled.screen_a[k] = std::move(batch->bands[k]);
        if (batch->failures[k] && !failure) failure = batch->failures[k];
    }
    // Every job must have dropped its share before the records move back out.
    if (source.use_count() != 1) throw std::logic_error("every band is back");
    scaled.lines = std::move(source->lines);
    // Records are cleared for the next frame, and the lent bands go back to the renderer.
    scaled.recorded.assign(192, 0);
    if (lend) renderer.scaled_bands = std::move(source->scaled_bands);
    // The first failure is rethrown only after every band, line and buffer is back in place.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace emu_nds::hardware
