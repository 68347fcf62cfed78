// stb_image's TGA reader alone.
#define STBI_ONLY_TGA
#define KIVREL_STB_READER stb_tga
#define KIVREL_STB_KIND Kind::Tga
#include "picture_file/stb_one.inc"
