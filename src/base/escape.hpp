#pragma once
// Writing text inside quotes. A leaf: includes nothing of ours.
#include <string>
#include <string_view>

namespace base::escape {

// The text between double quotes for showing it: \" \\ \n \r \t \0, and
// \u{hex} for any other character that is not printable; printable
// characters (also outside ASCII) stand as they are, invalid bytes as U+FFFD.
std::string quoted(std::string_view text);

// A JSON string literal (quotes included) appended to `out`. Invalid bytes
// become U+FFFD; U+2028 and U+2029 are escaped for older script parsers.
void append_json_string(std::string& out, std::string_view s);

}  // namespace base::escape
