// The log target that most of this folder's files write under, named here
// once for each translation unit that includes it, so that those files may
// be compiled together in one unity group (a target named in each file would
// be defined twice there). The log macros read `kLogTarget`.
#pragma once

#include <string_view>

constexpr std::string_view kLogTarget = "zoqplayer_lib::poster_thumbs";
