// guide picture: fetches a wiki picture the way the Guide does (cache first) and saves it as PNG.

#include <cstdio>
#include <string>

#include <stb/stb_image_write.h>

#include "commands.hpp"
#include "emu_guide/pictures.hpp"
#include "guide/pictures/pictures.hpp"

// The first bare word is the target, and a second one is an error. Argument errors exit with 2;
// fetch, decode and write failures exit with 1. The wiki's name defaults to "wiki".
int guide_picture(int argc, char** argv) {
    using namespace emu_guide::pictures;
    std::string api, target, out, name = "wiki";
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--api" && i + 1 < argc) api = argv[++i];
        else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else if (a == "--name" && i + 1 < argc) name = argv[++i];
        else if (target.empty() && !a.starts_with("--")) target = a;
        else {
            std::fprintf(stderr, "guide picture: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (api.empty() || target.empty() || out.empty()) {
        std::fprintf(stderr, "guide picture: --api, a target and --out are required\n");
        return 2;
    }
    auto fetched = PictureStore::for_app().fetch(Wiki{name, api}, target);
    if (!fetched) {
        const auto& e = fetched.error();
        // A NoTitle error names the target, and a NothingFound error names the text carried in the
        // error. Any other error prints that text alone.
        if (e.kind == FetchError::Kind::NoTitle) std::fprintf(stderr, "guide picture: no usable title in %s\n", target.c_str());
        else if (e.kind == FetchError::Kind::NothingFound) std::fprintf(stderr, "guide picture: nothing found on %s\n", e.text.c_str());
        else std::fprintf(stderr, "guide picture: %s\n", e.text.c_str());
        return 1;
    }
    const auto& bytes = fetched.value().bytes;
    // The fetched bytes must decode to RGBA pixels before anything is written.
    auto picture = kivrel::guide::pictures::decode(bytes);
    if (!picture) {
        std::fprintf(stderr, "guide picture: not a picture that can be shown (%zu bytes)\n", bytes.size());
        return 1;
    }
    const int w = static_cast<int>(picture->width), h = static_cast<int>(picture->height);
    // Four channels per pixel, so each row is `w * 4` bytes: a 100 by 50 picture has 400-byte
    // rows.
    bool written = stbi_write_png(out.c_str(), w, h, 4, picture->rgba.data(), w * 4) != 0;
    if (!written) {
        std::fprintf(stderr, "guide picture: can't write %s\n", out.c_str());
        return 1;
    }
    // On success, stdout gets the size as WxH, then the page the picture came from.
    std::printf("%dx%d\n", w, h);
    std::printf("page %s\n", fetched.value().page.c_str());
    return 0;
}
