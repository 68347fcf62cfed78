// Picture files a player adds to a Guide question, through every reader. The first byte picks
// the kind the file's name would claim (it decides for bytes without a signature).
#include "fuzz.hpp"
#include "picture_file/picture_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto claimed = static_cast<kivrel::picture_file::Kind>(data[0] % 14);
    auto read = kivrel::picture_file::decode(fuzz::bytes(data + 1, size - 1), claimed);
    if (read && (read->width == 0 || read->height == 0 || read->width > kivrel::picture_file::MAX_SIDE ||
                 read->height > kivrel::picture_file::MAX_SIDE ||
                 read->rgba.size() != size_t(read->width) * read->height * 4))
        __builtin_trap();
    return 0;
}
