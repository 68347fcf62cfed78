// stb_image's JPEG reader alone.
#define STBI_ONLY_JPEG
#define KIVREL_STB_READER stb_jpeg
#define KIVREL_STB_KIND Kind::Jpeg
#include "picture_file/stb_one.inc"
