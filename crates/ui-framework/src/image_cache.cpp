/*
 * Keeps a window's path pictures and view images in one list ordered by last use, indexed by path
 * and by image id, and trims it to a byte and entry budget at the end of each frame. A path asked
 * for becomes a Loading entry plus an order. take_loads turns orders into jobs, and finish_load
 * stores the result or marks a failure. Boxes drawn larger than the held size then order an
 * upgrade load. Each load carries a generation, so a result for an evicted or replaced load is
 * dropped. painted and dropped track view images and their textures, while evict frees textures
 * through the drop_texture callback.
 */
#include "image_cache.hpp"

#include <algorithm>
#include <limits>

namespace uifw::detail {

namespace {
// RGBA is four bytes per pixel, multiplied in size_t; an image that is not ok counts zero, e.g.
// 100x50 gives 20000.
size_t pixel_size(const Image& image) { return image.ok() ? (size_t)image.width() * image.height() * 4 : 0; }
// Images of views whose views let them go are looked for this often (frames) even when nothing is over.
constexpr uint64_t SWEEP_EVERY = 64;
}  // namespace

void ImageCache::touch(Iter it) {
    // Outside a frame now() is the coming frame, so a use between frames counts for the frame
    // about to be drawn.
    it->used = now();
    // splice moves the node without invalidating the iterators held in by_path_ and by_id_.
    if (it != lru_.begin()) lru_.splice(lru_.begin(), lru_, it);
}

void ImageCache::set_bytes(Entry& e, size_t pixels, size_t texture) {
    // The old counts come off before the new go on, so bytes_ stays the sum over all entries.
    bytes_ -= e.pixel_bytes + e.texture_bytes;
    e.pixel_bytes = pixels;
    e.texture_bytes = texture;
    bytes_ += pixels + texture;
}

std::optional<Image> ImageCache::path_image(const std::string& path) {
    if (auto f = by_path_.find(path); f != by_path_.end()) {
        touch(f->second);
        if (f->second->kind == Kind::Picture) return f->second->picture;
        return std::nullopt;
    }
    // An unknown path: a Loading entry at the front with a fresh generation and cancel flag, and
    // an order for take_loads; loading_ keeps end_frame walking the list.
    Entry e{Kind::Loading};
    e.used = now();
    e.path = path;
    e.generation = ++generation_;
    e.cancelled = std::make_shared<std::atomic<bool>>(false);
    orders_.emplace_back(path, e.generation);
    lru_.push_front(std::move(e));
    by_path_[path] = lru_.begin();
    ++loading_;
    return std::nullopt;
}

std::string ImageCache::key_of(const Image& source) {
    // No path starts with a NUL.
    return std::string(1, '\0') + "image " + std::to_string(source.id());
}

std::optional<Image> ImageCache::scaled_image(const Image& source) {
    const std::string key = key_of(source);
    auto found = path_image(key);
    // Cannot throw: path_image just found or inserted this key. Only the first call stores the
    // weak source, which take_loads locks to decode.
    Entry& e = *by_path_.at(key);
    if (!e.source) e.source = ImageAccess::data(source);
    return found;
}

void ImageCache::drawn(const std::string& path, Size box, ObjectFit fit) {
    auto f = by_path_.find(path);
    if (f == by_path_.end()) return;
    Entry& e = *f->second;
    const bool w = box.width > 0, h = box.height > 0;
    if (e.kind == Kind::Loading) {
        // With no side known there is nothing to size the load for.
        if (!w && !h) return;
        // A side left to the picture (empty until it comes) follows the other side's scale.
        if (!w || !h) {
            // E.g. box {200, 0} becomes {200, infinity} under Contain, so only the width limits
            // the size.
            fit = ObjectFit::Contain;
            (w ? box.height : box.width) = std::numeric_limits<float>::infinity();
        }
        // A handful of distinct boxes; one drawn each frame at the same size is counted once.
        const DrawnBox b{box, fit};
        if (std::find(e.boxes.begin(), e.boxes.end(), b) == e.boxes.end()) {
            // At most eight boxes; the oldest goes first.
            if (e.boxes.size() == 8) e.boxes.erase(e.boxes.begin());
            e.boxes.push_back(b);
        }
        return;
    }
    // Failed entries and boxes with a missing side add nothing once the picture is held.
    if (e.kind != Kind::Picture || !w || !h) return;
    const PixelSize need = fitted_size(e.natural, box, fit);
    // wanted only grows: the largest need of any box drawn since the load.
    e.wanted = {std::max(e.wanted.width, need.width), std::max(e.wanted.height, need.height)};
    // One upgrade at a time; finish_load orders another if wanted grew meanwhile.
    if (!e.upgrade) order_upgrade(e);
}

void ImageCache::order_upgrade(Entry& e) {
    if (e.upgrade_failed || (e.wanted.width <= e.held.width && e.wanted.height <= e.held.height)) return;
    e.upgrade = ++generation_;
    // Never smaller than held on either side: held 400x300 and wanted 600x200 give 600x300.
    e.upgrade_size = {std::max(e.wanted.width, e.held.width), std::max(e.wanted.height, e.held.height)};
    e.upgrade_cancelled = std::make_shared<std::atomic<bool>>(false);
    ++upgrading_;
    orders_.emplace_back(e.path, e.upgrade);
}

void ImageCache::cancel_upgrade(Entry& e) {
    if (!e.upgrade) return;
    // The flag lets a running job stop; with upgrade reset to 0 its result no longer matches and
    // finish_load drops it.
    e.upgrade_cancelled->store(true);
    e.upgrade_cancelled.reset();
    e.upgrade = 0;
    --upgrading_;
}

std::vector<ImageCache::Load> ImageCache::take_loads() {
    std::vector<Load> out;
    // An order may be stale: its path evicted, or its generation replaced by a newer load; such
    // orders produce no Load.
    for (auto& [path, generation] : orders_) {
        auto f = by_path_.find(path);
        if (f == by_path_.end()) continue;
        Entry& e = *f->second;
        std::optional<Image> source;
        if (e.source) {
            auto d = e.source->lock();
            // The source image died, so the load is finished as a failure: a Loading entry becomes
            // Failed, a picture gets upgrade_failed.
            if (!d) {
                // The view let its image go before the load began.
                if (e.kind == Kind::Loading && e.generation == generation) finish_load(path, generation, std::nullopt);
                if (e.kind == Kind::Picture && e.upgrade == generation) finish_load(path, generation, std::nullopt);
                continue;
            }
            source = ImageAccess::make(std::move(d));
        }
        if (e.kind == Kind::Loading && e.generation == generation) {
            out.push_back(Load{path, generation, e.cancelled, e.boxes, std::move(source)});
        } else if (e.kind == Kind::Picture && e.upgrade == generation) {
            // An upgrade asks for exactly upgrade_size as one Fill box.
            const Size want{(float)e.upgrade_size.width, (float)e.upgrade_size.height};
            out.push_back(Load{path, generation, e.upgrade_cancelled, {DrawnBox{want, ObjectFit::Fill}}, std::move(source)});
        }
    }
    // Every order is consumed, stale ones included.
    orders_.clear();
    return out;
}

bool ImageCache::finish_load(const std::string& path, uint64_t generation, std::optional<Image> image) {
    auto f = by_path_.find(path);
    if (f == by_path_.end()) return false;
    Entry& e = *f->second;
    // The result of an upgrade: the smaller picture is replaced in place.
    if (e.kind == Kind::Picture && e.upgrade && e.upgrade == generation) {
        e.upgrade_cancelled.reset();
        e.upgrade = 0;
        --upgrading_;
        if (!image) {
            e.upgrade_failed = true;
            return true;
        }
        // The new image has its own id, so the old texture goes and by_id_ is remapped.
        drop_texture_(e.id);
        by_id_.erase(e.id);
        e.id = image->id();
        by_id_[e.id] = f->second;
        const Size natural = natural_size(*image);
        e.natural = {(uint32_t)natural.width, (uint32_t)natural.height};
        e.held = {image->width(), image->height()};
        // No texture yet; painted sets its bytes when it is drawn.
        set_bytes(e, pixel_size(*image), 0);
        e.picture = std::move(image);
        // Short of what was asked (the file changed meanwhile): not asked again. Drawn larger still
        // meanwhile: loaded again.
        if (e.held.width < e.upgrade_size.width || e.held.height < e.upgrade_size.height)
            e.upgrade_failed = true;
        else
            order_upgrade(e);
        return true;
    }
    // A cancelled, evicted or replaced load: the result is dropped.
    if (e.kind != Kind::Loading || e.generation != generation) return false;
    --loading_;
    e.cancelled.reset();
    if (!image) {
        e.kind = Kind::Failed;
        e.boxes.clear();
        return true;
    }
    e.kind = Kind::Picture;
    e.id = image->id();
    by_id_[e.id] = f->second;
    const Size natural = natural_size(*image);
    e.natural = {(uint32_t)natural.width, (uint32_t)natural.height};
    e.held = {image->width(), image->height()};
    // Boxes drawn after the load began may want more than it brought.
    e.wanted = e.boxes.empty() ? e.held : fitted_size(e.natural, e.boxes);
    // Swapping with an empty vector frees its storage, not just its elements.
    std::vector<DrawnBox>().swap(e.boxes);
    set_bytes(e, pixel_size(*image), 0);
    e.picture = std::move(image);
    // Orders a larger load when boxes drawn after the job began need more than it brought.
    order_upgrade(e);
    return true;
}

void ImageCache::drop_path(const std::string& path) {
    if (auto f = by_path_.find(path); f != by_path_.end()) evict(f->second);
}

bool ImageCache::failed(const std::string& path) const {
    auto f = by_path_.find(path);
    return f != by_path_.end() && f->second->kind == Kind::Failed;
}

void ImageCache::painted(const Image& image) {
    const size_t texture = pixel_size(image);
    if (auto f = by_id_.find(image.id()); f != by_id_.end()) {
        Entry& e = *f->second;
        touch(f->second);
        // A view image's pixel bytes are recomputed as those it could let go; a picture keeps its
        // own.
        set_bytes(e, e.kind == Kind::ViewImage ? pixels_to_let_go(image) : e.pixel_bytes, texture);
        return;
    }
    // First paint of an unknown id: a ViewImage entry that only watches the view's data.
    Entry e{Kind::ViewImage};
    e.used = now();
    e.id = image.id();
    e.view = ImageAccess::data(image);
    lru_.push_front(std::move(e));
    by_id_[image.id()] = lru_.begin();
    set_bytes(lru_.front(), pixels_to_let_go(image), texture);
}

void ImageCache::dropped(const Image& image) {
    auto f = by_id_.find(image.id());
    if (f == by_id_.end()) return;
    Entry& e = *f->second;
    // A view image is forgotten entirely; a picture keeps its pixels and loses only its texture
    // bytes.
    if (e.kind == Kind::ViewImage) {
        bytes_ -= e.pixel_bytes + e.texture_bytes;
        lru_.erase(f->second);
        by_id_.erase(f);
    } else {
        set_bytes(e, e.pixel_bytes, 0);
    }
}

ImageCache::Iter ImageCache::evict(Iter it) {
    Entry& e = *it;
    switch (e.kind) {
        case Kind::ViewImage:
            drop_texture_(e.id);
            // The pixels are let go only while the view still holds the data.
            if (auto d = e.view.lock()) let_go_pixels(ImageAccess::make(std::move(d)));
            by_id_.erase(e.id);
            break;
        case Kind::Picture:
            cancel_upgrade(e);
            drop_texture_(e.id);
            by_id_.erase(e.id);
            by_path_.erase(e.path);
            break;
        case Kind::Loading:
            // Lets the job stop; its later finish_load finds no path and returns false.
            e.cancelled->store(true);
            --loading_;
            by_path_.erase(e.path);
            break;
        case Kind::Failed:
            by_path_.erase(e.path);
            break;
    }
    bytes_ -= e.pixel_bytes + e.texture_bytes;
    return lru_.erase(it);
}

void ImageCache::cancel_loads() {
    for (auto& e : lru_) {
        if (e.kind == Kind::Loading) e.cancelled->store(true);
        if (e.kind == Kind::Picture) cancel_upgrade(e);
    }
}

void ImageCache::begin_frame() {
    ++frame_;
    in_frame_ = true;
}

void ImageCache::end_frame() {
    in_frame_ = false;
    // Sweeps on frames 64, 128 and so on.
    const bool sweep = frame_ % SWEEP_EVERY == 0;
    // Oldest first; what the latest frames used is never reached.
    for (auto it = lru_.end(); it != lru_.begin();) {
        auto older = std::prev(it);
        const Entry& e = *older;
        // With KEPT_FRAMES 3 at frame 10, an entry used at frame 8 stops the walk (8 + 3 > 10),
        // while one used at 7 does not.
        if (e.used + KEPT_FRAMES > frame_) break;
        const bool over = bytes_ > budget_ || lru_.size() > max_entries_;
        // Under budget, with no loads or upgrades and no sweep due, older entries are left alone.
        if (!over && loading_ == 0 && upgrading_ == 0 && !sweep) break;
        const bool gone = (e.kind == Kind::ViewImage && e.view.expired()) || (e.source && e.source->expired());
        // A load not drawn in the kept frames is evicted even under budget, cancelling it.
        if (over || gone || e.kind == Kind::Loading) {
            evict(older);
        } else {
            if (e.kind == Kind::Picture) cancel_upgrade(*older);  // no longer drawn: the held one does
            it = older;
        }
    }
}

void ImageCache::set_budget(size_t bytes, size_t max_entries) {
    budget_ = bytes;
    max_entries_ = max_entries;
}

ImageCache::Stats ImageCache::stats() const {
    Stats s;
    s.bytes = bytes_;
    s.budget = budget_;
    s.entries = lru_.size();
    for (const auto& e : lru_) {
        s.pictures += e.kind == Kind::Picture;
        // Upgrades in flight count as loading too.
        s.loading += e.kind == Kind::Loading || (e.kind == Kind::Picture && e.upgrade);
        s.failed += e.kind == Kind::Failed;
        s.images += e.kind == Kind::ViewImage;
    }
    return s;
}

}  // namespace uifw::detail
