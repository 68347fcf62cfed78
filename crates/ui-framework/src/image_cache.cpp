#include "image_cache.hpp"

namespace uifw::detail {

namespace {
size_t pixel_size(const Image& image) { return image.ok() ? (size_t)image.width() * image.height() * 4 : 0; }
// Images of views whose views let them go are looked for this often (frames) even when nothing is over.
constexpr uint64_t SWEEP_EVERY = 64;
}  // namespace

void ImageCache::touch(Iter it) {
    it->used = now();
    if (it != lru_.begin()) lru_.splice(lru_.begin(), lru_, it);
}

void ImageCache::set_bytes(Entry& e, size_t pixels, size_t texture) {
    bytes_ -= e.pixel_bytes + e.texture_bytes;
    e.pixel_bytes = pixels;
    e.texture_bytes = texture;
    bytes_ += pixels + texture;
}

std::optional<Image> ImageCache::path_image(const std::string& path, std::optional<Load>& start) {
    if (auto f = by_path_.find(path); f != by_path_.end()) {
        touch(f->second);
        if (f->second->kind == Kind::Picture) return f->second->picture;
        return std::nullopt;
    }
    Entry e{Kind::Loading};
    e.used = now();
    e.path = path;
    e.generation = ++generation_;
    e.cancelled = std::make_shared<std::atomic<bool>>(false);
    start = Load{e.generation, e.cancelled};
    lru_.push_front(std::move(e));
    by_path_[path] = lru_.begin();
    ++loading_;
    return std::nullopt;
}

bool ImageCache::finish_load(const std::string& path, uint64_t generation, std::optional<Image> image) {
    auto f = by_path_.find(path);
    if (f == by_path_.end() || f->second->kind != Kind::Loading || f->second->generation != generation) return false;
    Entry& e = *f->second;
    --loading_;
    e.cancelled.reset();
    if (!image) {
        e.kind = Kind::Failed;
        return true;
    }
    e.kind = Kind::Picture;
    e.id = image->id();
    by_id_[e.id] = f->second;
    set_bytes(e, pixel_size(*image), 0);
    e.picture = std::move(image);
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
        set_bytes(e, e.kind == Kind::ViewImage ? pixels_to_let_go(image) : e.pixel_bytes, texture);
        return;
    }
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
            if (auto d = e.view.lock()) let_go_pixels(ImageAccess::make(std::move(d)));
            by_id_.erase(e.id);
            break;
        case Kind::Picture:
            drop_texture_(e.id);
            by_id_.erase(e.id);
            by_path_.erase(e.path);
            break;
        case Kind::Loading:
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

void ImageCache::begin_frame() {
    ++frame_;
    in_frame_ = true;
}

void ImageCache::end_frame() {
    in_frame_ = false;
    const bool sweep = frame_ % SWEEP_EVERY == 0;
    // Oldest first; what the latest frames used is never reached.
    for (auto it = lru_.end(); it != lru_.begin();) {
        auto older = std::prev(it);
        const Entry& e = *older;
        if (e.used + KEPT_FRAMES > frame_) break;
        const bool over = bytes_ > budget_ || lru_.size() > max_entries_;
        if (!over && loading_ == 0 && !sweep) break;
        const bool gone = e.kind == Kind::ViewImage && e.view.expired();
        if (over || gone || e.kind == Kind::Loading)
            evict(older);
        else
            it = older;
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
        s.loading += e.kind == Kind::Loading;
        s.failed += e.kind == Kind::Failed;
        s.images += e.kind == Kind::ViewImage;
    }
    return s;
}

}  // namespace uifw::detail
