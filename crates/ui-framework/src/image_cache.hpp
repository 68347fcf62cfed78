#pragma once
// A window's pictures: those it loads by path and the images views hand it, with their GPU textures,
// held within a byte budget. What the last few frames drew always stays; the rest goes least recently
// drawn first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "uifw/image.hpp"

namespace uifw::detail {

struct ImageAccess {
    static const std::shared_ptr<ImageData>& data(const Image& image) { return image.d_; }
    static Image make(std::shared_ptr<ImageData> d) { return Image(std::move(d)); }
};

// Bytes of decoded pixels that could be decoded again from the image's encoded bytes.
size_t pixels_to_let_go(const Image& image);
// Lets those pixels go (UI thread, with no pointer from rgba() in use); returns the bytes let go.
size_t let_go_pixels(const Image& image);
// A picture file read and decoded (background threads); nullopt when it is no picture.
std::optional<Image> decode_file_image(const std::string& path);

class ImageCache {
public:
    static constexpr size_t DEFAULT_BUDGET = size_t{32} << 20;
    static constexpr size_t DEFAULT_MAX_ENTRIES = 4096;
    // A picture drawn in one of this many latest frames is never let go.
    static constexpr uint64_t KEPT_FRAMES = 3;

    // `drop_texture` frees the GPU texture of an image id (nothing when there is none).
    explicit ImageCache(std::function<void(uint64_t)> drop_texture) : drop_texture_(std::move(drop_texture)) {}
    ImageCache(const ImageCache&) = delete;
    ImageCache& operator=(const ImageCache&) = delete;

    // A load the caller is to start: its result goes to finish_load with the generation; the job may
    // skip its work once `cancelled` is set (the picture left the screen before it came).
    struct Load {
        uint64_t generation = 0;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    // The picture of a path: present once loaded; nullopt while loading or when it failed to load, with
    // `start` set when a load is to begin now.
    std::optional<Image> path_image(const std::string& path, std::optional<Load>& start);
    // Stores a finished load (a picture, or nullopt for a failure); false when the load was cancelled or
    // replaced meanwhile and its result is dropped.
    bool finish_load(const std::string& path, uint64_t generation, std::optional<Image> image);
    // Forgets a path (its picture, a failure, or a load under way): the next ask reads the file again.
    void drop_path(const std::string& path);
    bool failed(const std::string& path) const;

    // An image drawn in the frame being painted.
    void painted(const Image& image);
    // The image's texture was dropped on request.
    void dropped(const Image& image);

    void begin_frame();
    // Lets go of pictures beyond the budget, of loads no longer asked for and of images their views let go.
    void end_frame();

    void set_budget(size_t bytes, size_t max_entries);
    struct Stats {
        size_t bytes = 0;        // decoded pixels held or able to be let go, and textures
        size_t budget = 0;
        size_t entries = 0;
        size_t pictures = 0;     // decoded pictures of paths
        size_t loading = 0;
        size_t failed = 0;
        size_t images = 0;       // images of views
    };
    Stats stats() const;

private:
    enum class Kind { ViewImage, Loading, Picture, Failed };
    struct Entry {
        Kind kind;
        uint64_t used = 0;  // frame
        std::string path;   // pictures of paths
        uint64_t id = 0;    // images and pictures
        std::weak_ptr<ImageData> view;  // images of views: not kept alive here
        std::optional<Image> picture;
        uint64_t generation = 0;
        std::shared_ptr<std::atomic<bool>> cancelled;
        size_t pixel_bytes = 0, texture_bytes = 0;
    };
    using Iter = std::list<Entry>::iterator;

    uint64_t now() const { return in_frame_ ? frame_ : frame_ + 1; }
    void touch(Iter it);
    void set_bytes(Entry& e, size_t pixels, size_t texture);
    Iter evict(Iter it);

    std::function<void(uint64_t)> drop_texture_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<std::string, Iter> by_path_;
    std::unordered_map<uint64_t, Iter> by_id_;
    size_t bytes_ = 0;
    size_t loading_ = 0;
    size_t budget_ = DEFAULT_BUDGET, max_entries_ = DEFAULT_MAX_ENTRIES;
    uint64_t frame_ = 0, generation_ = 0;
    bool in_frame_ = false;
};

}  // namespace uifw::detail
