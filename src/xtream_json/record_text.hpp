// One list entry read from its own text, as the list readers read it inside
// a list (a scanner checks the text first), and the per-thread flag of the
// loose field readers.
#pragma once

#include <string_view>

#include "catalog/records.hpp"
#include "core/result.hpp"

namespace zoq::xtream_json {

// Per thread: set by read_loose_text_field when it drops an array or an
// object; never cleared by the readers. A caller that wants to know whether
// one record lost a field clears it, reads that record and takes it at once.
extern thread_local bool LOOSE_FIELD_DROPPED;


// The record of one entry's text: one JSON object with only white space
// after it. R is XtreamMovie, XtreamLive, XtreamSeries or XtreamCategory.
template <class R>
Result<R> record_from_item_text(std::string_view text);

}  // namespace zoq::xtream_json
