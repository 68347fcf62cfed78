// stb_image's HDR reader alone.
#define STBI_ONLY_HDR
#define KIVREL_STB_READER stb_hdr
#define KIVREL_STB_KIND Kind::Hdr
#include "picture_file/stb_one.inc"
