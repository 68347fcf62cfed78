#pragma once
// A small TOML writer for files whose key order and layout are fixed by the program
// (the reader sorts keys, so it cannot write them). Values are formatted here; the
// document keeps tables and entries in the order they are added.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivrel::toml_write {

// A TOML basic string in double quotes: quote, backslash and control characters escaped.
std::string string(std::string_view text);
// A key: bare when it holds only ASCII letters, digits, "_" and "-", else a basic string.
std::string key(std::string_view name);
// Dotted table name from its parts, each written as a key.
std::string table_name(const std::vector<std::string_view>& parts);
std::string boolean(bool value);
std::string integer(int64_t value);
// The shortest decimal that reads back as the same number, without an exponent, with ".0"
// after a whole number ("2.0", "0.5"); infinities and NaN as "inf", "-inf", "nan". A number
// whose plain form would pass 64 characters takes the shortest exponent form ("1.0e+200"),
// since TOML readers refuse overlong numbers.
std::string float64(double value);
// The same for a 32-bit float: the shortest text that reads back as the same float.
std::string float32(float value);
// An inline array of already formatted values: [a, b, c].
std::string array(const std::vector<std::string>& values);

// A document built line by line. Every line ends with a line feed; a table header is
// preceded by one blank line unless it opens the document or follows a comment block.
class Document {
public:
    // A comment line "# text"; comments at the top are followed by one blank line.
    void comment(std::string_view text);
    // "[name]" for a table (name already formatted, see table_name()).
    void table(std::string_view name);
    // "[[name]]" for an element of an array of tables.
    void array_table(std::string_view name);
    // "key = value" with the value already formatted.
    void entry(std::string_view name, std::string_view value);
    const std::string& text() const { return text_; }

private:
    void open_block();
    std::string text_;
    bool started_ = false;       // a table or entry was written
    bool after_comment_ = false;  // the last line written was a leading comment
};

// Text in double quotes for messages: quote and backslash escaped, \n \r \t \0 as such,
// other control characters as \u{hex}.
std::string quoted(std::string_view text);

}  // namespace kivrel::toml_write
