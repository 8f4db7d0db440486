// read_record and the choice of its kernel. simdjson picks its parsing kernel
// at run time, but its on-demand reader is compiled into the caller for the
// instruction set the build targets, which for a baseline x86-64 build is the
// slow generic kernel. So the reader is built twice: here for any processor,
// and in record_reader_haswell.cpp for processors with AVX2, BMI and PCLMUL.
// The AVX2 build is used when simdjson's own run-time choice is one that needs
// at least those instructions.
#include "xtream_json/field_readers.hpp"
#include "xtream_json/json_scanner.hpp"
#include "xtream_json/quoted_values.hpp"
#include "xtream_json/record_fields.hpp"
#include "catalog/records.hpp"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace zoq::xtream_json::parser_detail {

namespace generic_kernel {
#define ZOQ_READER_INLINE
#include "xtream_json/record_reader.inc"

template Result<catalog::XtreamMovie> read_record<catalog::XtreamMovie>(const char*, std::size_t, std::size_t);
template Result<catalog::XtreamLive> read_record<catalog::XtreamLive>(const char*, std::size_t, std::size_t);
template Result<catalog::XtreamSeries> read_record<catalog::XtreamSeries>(const char*, std::size_t, std::size_t);
template Result<catalog::XtreamCategory> read_record<catalog::XtreamCategory>(const char*, std::size_t, std::size_t);
}  // namespace generic_kernel

#if defined(__x86_64__) && !defined(__AVX2__)
namespace haswell_kernel {
template <class R>
Result<R> read_record(const char* text, std::size_t len, std::size_t readable);
}  // namespace haswell_kernel

namespace {

bool haswell_kernel_usable() {
    static const bool usable = [] {
        // The kernels simdjson has chosen only on a processor with AVX2, BMI1,
        // BMI2 and PCLMULQDQ (an environment's forced choice included).
        const std::string name = simdjson::get_active_implementation()->name();
        return name == "haswell" || name == "icelake";
    }();
    return usable;
}

}  // namespace
#endif

template <class R>
Result<R> read_record(const char* text, std::size_t len, std::size_t readable) {
#if defined(__x86_64__) && !defined(__AVX2__)
    if (haswell_kernel_usable()) return haswell_kernel::read_record<R>(text, len, readable);
#endif
    return generic_kernel::read_record<R>(text, len, readable);
}

template Result<catalog::XtreamMovie> read_record<catalog::XtreamMovie>(const char*, std::size_t, std::size_t);
template Result<catalog::XtreamLive> read_record<catalog::XtreamLive>(const char*, std::size_t, std::size_t);
template Result<catalog::XtreamSeries> read_record<catalog::XtreamSeries>(const char*, std::size_t, std::size_t);
template Result<catalog::XtreamCategory> read_record<catalog::XtreamCategory>(const char*, std::size_t, std::size_t);

}  // namespace zoq::xtream_json::parser_detail
