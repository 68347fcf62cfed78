// stb_image's PNG reader alone.
#define STBI_ONLY_PNG
#define KIVREL_STB_READER stb_png
#define KIVREL_STB_KIND Kind::Png
#include "picture_file/stb_one.inc"
