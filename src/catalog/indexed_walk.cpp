// The indexed walk of list entries: simdjson's stage 1 over windows of the
// list text, then a walk of the structural positions that checks the grammar
// and the tokens between them and notes the entry's top-level members.
#include "catalog/indexed_walk.hpp"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

namespace zoq::json_scan {
namespace {

std::atomic<std::size_t> g_window{kDefaultIndexWindow};

// Nesting the walk keeps on its own stack; deeper entries go to the scanner.
constexpr std::size_t kWalkDepth = 64;

// Windows tried when a cut lands inside a string (a `}` that a string holds).
constexpr int kCutTries = 8;

}  // namespace

std::size_t set_index_window_for_tests(std::size_t bytes) { return g_window.exchange(bytes); }
std::size_t index_window() { return g_window.load(); }

IndexedWalk::IndexedWalk(const char* text, std::size_t n, std::size_t window)
    : text_(text), n_(n), window_(window), src_{text, n}, scan_(src_, false) {
    broken_ = window_ == 0;
}

IndexedWalk::~IndexedWalk() = default;

// Indexes [start, start + len). The bytes past the window are read by stage 1
// only as padding; at the text's end there are none, so the last window is
// indexed from a padded copy (positions are the same).
int IndexedWalk::index_window(std::size_t start, std::size_t len) {
    const std::uint8_t* buf = reinterpret_cast<const std::uint8_t*>(text_ + start);
    if (start + len + simdjson::SIMDJSON_PADDING > n_) {
        if (!tail_) tail_ = std::make_unique<char[]>(2 * window_ + simdjson::SIMDJSON_PADDING);
        std::memcpy(tail_.get(), text_ + start, len);
        std::memset(tail_.get() + len, ' ', simdjson::SIMDJSON_PADDING);
        buf = reinterpret_cast<const std::uint8_t*>(tail_.get());
    }
    const simdjson::error_code e = stage1_->stage1(buf, len, simdjson::stage1_mode::regular);
    if (e != simdjson::SUCCESS) return e;
    idx_ = stage1_->structural_indexes.get();
    count_ = stage1_->n_structural_indexes;
    wstart_ = start;
    wlen_ = len;
    cursor_ = 0;
    backslashes_.clear();
    bs_cursor_ = 0;
    const char* w = text_ + start;
    for (const char* q = w; (q = static_cast<const char*>(std::memchr(q, '\\', w + len - q))); ++q)
        backslashes_.push_back(static_cast<std::uint32_t>(q - w));
    loaded_ = true;
    return simdjson::SUCCESS;
}

// A window from start: the rest of the text when it is short, else cut just
// after a `}` at or beyond the window size, so that the cut never splits a
// character. Stage 1 in its regular mode refuses a window that ends inside a
// string, and the next `}` is tried.
bool IndexedWalk::load(std::size_t start) {
    loaded_ = false;
    if (broken_) return false;
    if (!stage1_) {
        if (simdjson::get_active_implementation()->create_dom_parser_implementation(
                2 * window_ + 64, simdjson::DEFAULT_MAX_DEPTH, stage1_) != simdjson::SUCCESS) {
            stage1_.reset();
            broken_ = true;
            return false;
        }
    }
    const std::size_t rest = n_ - start;
    if (rest <= 2 * window_) return index_window(start, rest) == simdjson::SUCCESS;
    std::size_t from = start + window_;
    const std::size_t limit = start + 2 * window_;
    for (int t = 0; t < kCutTries && from < limit; ++t) {
        const void* hit = std::memchr(text_ + from, '}', limit - from);
        if (!hit) return false;
        const std::size_t cut = static_cast<std::size_t>(static_cast<const char*>(hit) - text_) + 1;
        const int e = index_window(start, cut - start);
        if (e == simdjson::SUCCESS) return true;
        if (e != simdjson::UNCLOSED_STRING) return false;
        from = cut;
    }
    return false;
}

bool IndexedWalk::value(std::size_t i, std::size_t& end) {
    if (broken_ || i < scanner_until_) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!loaded_ || i < wstart_ || i >= wstart_ + wlen_) {
            if (!load(i)) {
                // The scanner takes this stretch; indexing is tried again after it.
                scanner_until_ = i + std::max<std::size_t>(window_, 1);
                return false;
            }
        }
        const auto rel = static_cast<std::uint32_t>(i - wstart_);
        while (cursor_ < count_ && idx_[cursor_] < rel) ++cursor_;
        Step step = Step::Incomplete;
        if (cursor_ < count_ && idx_[cursor_] == rel) step = walk(cursor_, end);
        else if (cursor_ < count_) step = Step::Refused;
        if (step == Step::Done) return true;
        if (step == Step::Refused) return false;
        // The value runs past the window: index again from its start, once.
        if (wstart_ == i) return false;
        loaded_ = false;
    }
    return false;
}

bool IndexedWalk::backslash_between(std::uint32_t from, std::uint32_t to) {
    while (bs_cursor_ < backslashes_.size() && backslashes_[bs_cursor_] < from) ++bs_cursor_;
    return bs_cursor_ < backslashes_.size() && backslashes_[bs_cursor_] < to;
}

// The scalar whose first byte is at p (window-relative), the next structural
// at q: only white space may lie between the token and q. vend is one past
// the token; escaped tells a string that holds a backslash.
bool IndexedWalk::scalar(std::uint32_t p, std::uint32_t q, std::uint32_t& vend, bool& escaped) {
    const char* w = text_ + wstart_;
    std::uint32_t e = q;
    while (e > p + 1 && is_ws(w[e - 1])) --e;
    escaped = false;
    const char c = w[p];
    if (c == '"') {
        if (e < p + 2 || w[e - 1] != '"') return false;
        vend = e;
        escaped = backslash_between(p + 1, e - 1);
        if (escaped) {
            std::size_t at = wstart_ + p;
            ScanError err;
            if (!scan_.string(at, err) || at != wstart_ + e) return false;
        }
        return true;
    }
    vend = e;
    std::size_t at = wstart_ + p;
    ScanError err;
    bool ok = false;
    switch (c) {
        case 't': ok = scan_.literal(at, "true", err); break;
        case 'f': ok = scan_.literal(at, "false", err); break;
        case 'n': ok = scan_.literal(at, "null", err); break;
        default:
            if (c == '-' || is_digit(c)) ok = scan_.number(at, err);
            break;
    }
    return ok && at == wstart_ + e;
}

// Walks the value at structural k. Structurals are `{}[],:` and the first
// byte of every scalar; stage 1 has checked UTF-8 and control characters.
IndexedWalk::Step IndexedWalk::walk(std::uint32_t k, std::size_t& end) {
    const char* w = text_ + wstart_;
    const std::uint32_t* ix = idx_;
    const std::uint32_t n = count_;
    bool in_object[kWalkDepth];
    std::size_t top = 0;
    members_count_ = 0;
    depth_ = 0;

    // At k: an object key, its colon and the structural of its value.
    auto key = [&](std::uint32_t& at) -> Step {
        if (at + 2 >= n) return Step::Incomplete;
        const std::uint32_t p = ix[at];
        if (w[p] != '"') return Step::Refused;
        std::uint32_t vend = 0;
        bool escaped = false;
        if (!scalar(p, ix[at + 1], vend, escaped)) return Step::Refused;
        if (w[ix[at + 1]] != ':') return Step::Refused;
        if (top == 1) {
            if (members_count_ == members_.size()) members_.resize(members_.size() * 2 + 16);
            members_[members_count_++] =
                Member{wstart_ + p + 1, wstart_ + vend - 1, wstart_ + ix[at + 2], 0, escaped, false};
        }
        at += 2;
        return Step::Done;
    };

    for (;;) {
        // ---- a value is expected at k ----
        if (k >= n) return Step::Incomplete;
        const std::uint32_t p = ix[k];
        const char c = w[p];
        std::uint32_t vend = 0;
        if (c == '{' || c == '[') {
            if (k + 1 >= n) return Step::Incomplete;
            if (w[ix[k + 1]] == (c == '{' ? '}' : ']')) {
                vend = ix[k + 1] + 1;
                k += 2;
            } else {
                if (top == kWalkDepth) return Step::Refused;
                in_object[top++] = c == '{';
                depth_ = std::max(depth_, top);
                ++k;
                if (c == '{') {
                    const Step s = key(k);
                    if (s != Step::Done) return s;
                }
                continue;
            }
        } else {
            if (k + 1 >= n) return Step::Incomplete;
            bool escaped = false;
            if (!scalar(p, ix[k + 1], vend, escaped)) return Step::Refused;
            if (top == 1 && in_object[0]) members_[members_count_ - 1].value_escaped = escaped;
            ++k;
        }
        // ---- a value ended at vend: close containers or go to the next one ----
        for (;;) {
            if (top == 0) {
                end = wstart_ + vend;
                cursor_ = k;
                return Step::Done;
            }
            if (top == 1 && in_object[0]) members_[members_count_ - 1].value_end = wstart_ + vend;
            if (k >= n) return Step::Incomplete;
            const std::uint32_t d = ix[k];
            const bool obj = in_object[top - 1];
            if (w[d] == ',') {
                ++k;
                if (obj) {
                    const Step s = key(k);
                    if (s != Step::Done) return s;
                }
                break;
            }
            if (w[d] != (obj ? '}' : ']')) return Step::Refused;
            --top;
            vend = d + 1;
            ++k;
        }
    }
}

}  // namespace zoq::json_scan
