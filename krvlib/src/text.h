// Small text helpers of the archive reader.
#pragma once

#include <string>
#include <string_view>

namespace krv {

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool is_utf8(std::string_view text);

// text inside double quotes with quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped, so that a hostile member name logs as one line.
std::string quoted(std::string_view text);

}  // namespace krv
