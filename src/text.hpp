// Small text helpers shared by modules that compare identities typed by people.
#pragma once

#include <string_view>

// text without the Unicode white space (the White_Space property: tab to carriage return,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// both ends. Bytes that are not valid UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);
