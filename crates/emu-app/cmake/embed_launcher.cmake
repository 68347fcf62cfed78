# Writes a C++ source holding the launcher's class and source files as byte arrays.
file(READ "${CLASS}" class_hex HEX)
file(READ "${SOURCE}" source_hex HEX)
foreach(name class source)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," ${name}_bytes "${${name}_hex}")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from Launch3ds.java.\n#include <cstdint>\n#include <span>\nnamespace kivrel::randomizer {\n"
  "static const uint8_t CLASS_BYTES[] = {${class_bytes}};\n"
  "static const uint8_t SOURCE_BYTES[] = {${source_bytes}};\n"
  "std::span<const uint8_t> launcher_class() { return CLASS_BYTES; }\n"
  "std::span<const uint8_t> launcher_source() { return SOURCE_BYTES; }\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
