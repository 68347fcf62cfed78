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
#include <vector>

#include "uifw/geometry.hpp"
#include "uifw/image.hpp"
#include "uifw/style.hpp"

namespace uifw::detail {

struct ImageAccess {
    static const std::shared_ptr<ImageData>& data(const Image& image) { return image.d_; }
    static Image make(std::shared_ptr<ImageData> d) { return Image(std::move(d)); }
};

// Bytes of decoded pixels that could be decoded again from the image's encoded bytes.
size_t pixels_to_let_go(const Image& image);
// Lets those pixels go (UI thread, with no pointer from rgba() in use); returns the bytes let go.
size_t let_go_pixels(const Image& image);

struct PixelSize {
    uint32_t width = 0, height = 0;
    bool operator==(const PixelSize&) const = default;
};
// A box a picture is drawn in, in device pixels, and how the picture fits it.
struct DrawnBox {
    Size size;
    ObjectFit fit = ObjectFit::Fill;
    bool operator==(const DrawnBox&) const = default;
};
// The size of the picture in its file, which layout sees; an image scaled down from its file is smaller.
Size natural_size(const Image& image);
// The pixels a picture of `natural` size needs to be drawn in a box (never more than it has, at least 1).
PixelSize fitted_size(PixelSize natural, Size box, ObjectFit fit);
// The largest of what the boxes need; all of the picture when there are none.
PixelSize fitted_size(PixelSize natural, const std::vector<DrawnBox>& boxes);
// RGBA pixels scaled down by area averaging.
std::vector<uint8_t> scale_rgba(const uint8_t* src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);
// Pictures above this many pixels are decoded on a thread of their own, so that a cancelled load
// need not wait for them.
inline constexpr uint64_t LARGE_PICTURE_PIXELS = uint64_t{2048} * 2048;
// After decoding a picture of at least this many pixels the allocator gives back the memory freed.
inline constexpr uint64_t TRIMMED_PIXELS = uint64_t{1} << 20;
// Encoded bytes decoded and scaled down to what the boxes need; nullopt when they are no picture.
std::optional<Image> decode_scaled(const std::vector<uint8_t>& bytes, const std::vector<DrawnBox>& boxes);
// A picture file read, decoded and scaled down to what the boxes need (background threads); nullopt
// when it is no picture, or when the load was cancelled.
std::optional<Image> load_file_picture(const std::string& path, const std::vector<DrawnBox>& boxes,
                                       const std::shared_ptr<std::atomic<bool>>& cancelled);
// An image made from encoded bytes that declare a picture above LARGE_PICTURE_PIXELS and that was
// not decoded yet: its size. A window decodes such an image on the background executor, at the size
// it is drawn at, and draws that in its place.
std::optional<PixelSize> large_undecoded(const Image& image);
// That image decoded and scaled down to what the boxes need (background threads).
std::optional<Image> load_scaled_image(const Image& source, const std::vector<DrawnBox>& boxes,
                                       const std::shared_ptr<std::atomic<bool>>& cancelled);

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
    ~ImageCache() { cancel_loads(); }

    // A load the caller is to start: the picture of `path`, scaled to what `boxes` need (all of it
    // when there are none). Its result goes to finish_load with the generation; the job may skip its
    // work once `cancelled` is set (the picture left the screen before it came).
    struct Load {
        std::string path;
        uint64_t generation = 0;
        std::shared_ptr<std::atomic<bool>> cancelled;
        std::vector<DrawnBox> boxes;
        std::optional<Image> source;  // a large image of a view to decode, rather than the file at `path`
    };
    // The picture of a path: present once loaded (scaled down to the largest size it was drawn at);
    // nullopt while loading or when it failed to load. A path not asked for before is to be loaded.
    std::optional<Image> path_image(const std::string& path);
    // The path's picture is drawn in a box (device pixels): a picture loading is made for the largest
    // box it is drawn in meanwhile, and one held smaller than a box needs is loaded again larger.
    void drawn(const std::string& path, Size box, ObjectFit fit);
    // The picture a large image of a view is drawn as (see large_undecoded), made like a picture of a
    // path: nullopt while it is decoded, or when it is no picture.
    std::optional<Image> scaled_image(const Image& source);
    static std::string key_of(const Image& source);
    // The loads to start now.
    std::vector<Load> take_loads();
    // Stores a finished load (a picture, or nullopt for a failure); false when the load was cancelled or
    // replaced meanwhile and its result is dropped.
    bool finish_load(const std::string& path, uint64_t generation, std::optional<Image> image);
    // Forgets a path (its picture, a failure, or a load under way): the next ask reads the file again.
    void drop_path(const std::string& path);
    bool failed(const std::string& path) const;
    // Gives up every load under way (the window goes).
    void cancel_loads();

    // An image drawn in the frame being painted.
    void painted(const Image& image);
    // The image's texture was dropped on request.
    void dropped(const Image& image);

    void begin_frame();
    bool in_frame() const { return in_frame_; }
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
        // Pictures of paths: the boxes drawn while loading; the file's size and the size held.
        std::vector<DrawnBox> boxes;
        PixelSize natural, held;
        // A picture loaded again larger, meanwhile the smaller one is drawn: its load, and the size
        // wanted once it comes (the largest drawn since). Not tried again once it failed.
        uint64_t upgrade = 0;
        std::shared_ptr<std::atomic<bool>> upgrade_cancelled;
        PixelSize upgrade_size, wanted;
        bool upgrade_failed = false;
        std::optional<std::weak_ptr<ImageData>> source;  // pictures of a view's large image
    };
    using Iter = std::list<Entry>::iterator;

    uint64_t now() const { return in_frame_ ? frame_ : frame_ + 1; }
    void touch(Iter it);
    void set_bytes(Entry& e, size_t pixels, size_t texture);
    Iter evict(Iter it);
    void order_upgrade(Entry& e);
    void cancel_upgrade(Entry& e);

    std::function<void(uint64_t)> drop_texture_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<std::string, Iter> by_path_;
    std::unordered_map<uint64_t, Iter> by_id_;
    size_t bytes_ = 0;
    size_t loading_ = 0, upgrading_ = 0;
    std::vector<std::pair<std::string, uint64_t>> orders_;  // path, generation
    size_t budget_ = DEFAULT_BUDGET, max_entries_ = DEFAULT_MAX_ENTRIES;
    uint64_t frame_ = 0, generation_ = 0;
    bool in_frame_ = false;
};

}  // namespace uifw::detail
