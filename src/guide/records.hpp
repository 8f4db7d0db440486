// What the guide reader hands on: guide channels, guide programmes (times in
// Unix seconds) and the counts of one read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zoq::guide {

struct EpgChannel {
    std::string id;            // the channel element's id as written; never empty
    std::string display_name;  // first display name that had any text, trimmed
};

struct EpgProgramme {
    std::string channel_id;  // the programme's channel attribute as written
    std::string title;       // trimmed, never empty
    std::optional<std::string> description;
    std::int64_t start_ts = 0;
    std::int64_t stop_ts = 0;
};

struct XmltvParseCounts {
    std::uint64_t programs_count = 0;
    std::uint64_t channels_count = 0;
    std::uint64_t filtered_out = 0;
};

}  // namespace zoq::guide
