// stb_image's GIF reader alone.
#define STBI_ONLY_GIF
#define KIVREL_STB_READER stb_gif
#define KIVREL_STB_KIND Kind::Gif
#include "picture_file/stb_one.inc"
