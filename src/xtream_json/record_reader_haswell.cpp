// The record reader built for processors with AVX2, BMI and PCLMUL (simdjson's
// haswell kernel), chosen at run time by record_reader.cpp. The program's
// baseline stays plain x86-64: only the code inside the target region below is
// compiled for these instructions. Every header is included before that
// region, so templates of the standard library and the other libraries that
// are instantiated here keep the baseline instruction set, and the linker can
// never pick an AVX2 copy of one of them for code that runs anywhere.
#if defined(__x86_64__) && !defined(__AVX2__)

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <immintrin.h>
#include <iomanip>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <ranges>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include <x86intrin.h>

#include <fmt/format.h>

#include "xtream_json/field_readers.hpp"
#include "xtream_json/json_scanner.hpp"
#include "xtream_json/quoted_values.hpp"
#include "xtream_json/record_fields.hpp"
#include "catalog/records.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,pclmul,lzcnt,popcnt")
#define SIMDJSON_BUILTIN_IMPLEMENTATION haswell
// Inlining left to the compiler: the kernel's constructors are also called from
// standard library templates (std::pair), which are compiled outside the
// region and may call, but not inline, code that needs AVX2.
#define simdjson_inline inline
#include <simdjson.h>

static_assert(std::is_same_v<simdjson::builtin::ondemand::parser, simdjson::haswell::ondemand::parser>,
              "the reader below must use simdjson's haswell kernel");

namespace zoq::xtream_json::parser_detail::haswell_kernel {
// The kernel's code is not forced inline (see above), so read_record asks
// for all of it, as the baseline build gets it. Not in the sanitizer builds:
// flattening the instrumented kernel takes the compiler several minutes, and
// the code it runs is the same without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZOQ_READER_INLINE
#else
#define ZOQ_READER_INLINE __attribute__((flatten))
#endif
#include "xtream_json/record_reader.inc"

template Result<catalog::XtreamMovie> read_record<catalog::XtreamMovie>(const char*, std::size_t, std::size_t);
template Result<catalog::XtreamLive> read_record<catalog::XtreamLive>(const char*, std::size_t, std::size_t);
template Result<catalog::XtreamSeries> read_record<catalog::XtreamSeries>(const char*, std::size_t, std::size_t);
template Result<catalog::XtreamCategory> read_record<catalog::XtreamCategory>(const char*, std::size_t, std::size_t);
}  // namespace zoq::xtream_json::parser_detail::haswell_kernel

#pragma GCC pop_options

#endif
