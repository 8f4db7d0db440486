// Unicode-aware regular expressions on PCRE2 (UTF + UCP, JIT-compiled); see
// the header. Subjects that are not valid UTF-8 are repaired first
// (unicode/text.hpp).
#include "unicode/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "unicode/text.hpp"

namespace zoq::unicode {

UnicodeRegex::UnicodeRegex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (!code_) {
        // The patterns are constants of the program: a failure is a defect.
        std::fprintf(stderr, "regex does not compile: %.*s\n", static_cast<int>(pattern.size()), pattern.data());
        std::abort();
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

UnicodeRegex::~UnicodeRegex() { pcre2_code_free(code_); }

std::string UnicodeRegex::replace(std::string_view text, std::string_view replacement, bool global) const {
    std::string subject;
    if (!core::is_valid_utf8(text)) {
        subject = utf8_repair(text);
        text = subject;
    }
    std::uint32_t options = PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
    if (global) options |= PCRE2_SUBSTITUTE_GLOBAL;
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE out_len = out.size();
        int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, nullptr,
                                  nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
        if (rc >= 0) {
            out.resize(out_len);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        out.assign(out_len + 1, '\0');
    }
    return std::string(text);
}

std::string UnicodeRegex::replace_all(std::string_view text, std::string_view replacement) const {
    return replace(text, replacement, true);
}

std::string UnicodeRegex::replace_first(std::string_view text, std::string_view replacement) const {
    return replace(text, replacement, false);
}

std::optional<std::string> UnicodeRegex::first_capture(std::string_view text, int group) const {
    std::string subject;
    if (!core::is_valid_utf8(text)) {
        subject = utf8_repair(text);
        text = subject;
    }
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK, md,
                         nullptr);
    std::optional<std::string> out;
    if (rc > group) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        if (ov[2 * group] != PCRE2_UNSET) out = std::string(text.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
    }
    pcre2_match_data_free(md);
    return out;
}

bool UnicodeRegex::matches(std::string_view text) const {
    // Group 0 is the whole match, present whenever there is one (empty included).
    return first_capture(text, 0).has_value();
}

namespace {
// One match block per thread for find(), kept for the thread's life: the
// matcher keeps its work frames (20 KiB and more) in the block, and creating
// one per call made every call allocate and release them again.
struct ThreadMatchData {
    pcre2_match_data* md = pcre2_match_data_create(32, nullptr);  // groups beyond 31 are not reported
    ~ThreadMatchData() { pcre2_match_data_free(md); }
};
}  // namespace

bool UnicodeRegex::find(std::string_view text, std::size_t from, std::vector<Span>& spans) const {
    thread_local ThreadMatchData block;
    pcre2_match_data* md = block.md;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, PCRE2_NO_UTF_CHECK, md,
                         nullptr);
    spans.clear();
    if (rc > 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        const std::uint32_t pairs = pcre2_get_ovector_count(md);
        for (std::uint32_t i = 0; i < pairs; ++i) {
            Span span;
            if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) span = {ov[2 * i], ov[2 * i + 1]};
            spans.push_back(span);
        }
    }
    return rc > 0;
}

}  // namespace zoq::unicode
