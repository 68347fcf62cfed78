// stb_image's BMP reader alone.
#define STBI_ONLY_BMP
#define KIVREL_STB_READER stb_bmp
#define KIVREL_STB_KIND Kind::Bmp
#include "picture_file/stb_one.inc"
