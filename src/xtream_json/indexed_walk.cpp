// The indexed walk of list entries: simdjson's stage 1 over windows of the
// list text, then a walk of the structural positions that checks the grammar
// and the tokens between them and notes the entry's top-level members.
#include "xtream_json/indexed_walk.hpp"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

namespace zoq::xtream_json::json_scan {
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
        if (!tail_) tail_ = std::make_unique_for_overwrite<char[]>(2 * window_ + simdjson::SIMDJSON_PADDING);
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
    // The first `}` at or beyond the window size; when the next window's
    // worth of text holds none, the last one before it.
    std::size_t from = start + window_;
    const std::size_t limit = start + 2 * window_;
    std::size_t before = from;
    for (int t = 0; t < kCutTries; ++t) {
        const void* hit = nullptr;
        if (from < limit) {
            hit = std::memchr(text_ + from, '}', limit - from);
            if (!hit) from = limit;
        }
        if (!hit && before > start + 1) hit = memrchr(text_ + start + 1, '}', before - start - 1);
        if (!hit) return false;
        const std::size_t cut = static_cast<std::size_t>(static_cast<const char*>(hit) - text_) + 1;
        const int e = index_window(start, cut - start);
        if (e == simdjson::SUCCESS) return true;
        if (e != simdjson::UNCLOSED_STRING) return false;
        if (cut > start + window_) from = cut;
        else before = cut - 1;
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

// The window as the walk reads it, in locals: the member stores of the walk
// would otherwise make the compiler reload every field of the walker.
struct IndexedWalk::View {
    const char* w;            // the window's first byte
    const std::uint32_t* ix;  // its structurals
    std::uint32_t n;
    std::size_t base;  // the window's place in the text
    const std::uint32_t* bs;  // the next backslash at or after the strings walked
    const std::uint32_t* bs_end;
};

// The scalar whose first byte is at p (window-relative), the next structural
// at q: only white space may lie between the token and q. vend is one past
// the token; escaped tells a string that holds a backslash. Plain strings and
// plain integers, nearly all of a list, are checked inline; other tokens by
// the scanner's own checks.
[[gnu::always_inline]] inline bool IndexedWalk::scalar(View& v, std::uint32_t p, std::uint32_t q,
                                                      std::uint32_t& vend, bool& escaped) {
    const char* w = v.w;
    std::uint32_t e = q;
    if (static_cast<unsigned char>(w[e - 1]) <= ' ')  // white space is at most a space
        while (e > p + 1 && is_ws(w[e - 1])) --e;
    const char c = w[p];
    vend = e;
    escaped = false;
    if (c == '"') {
        if (e < p + 2 || w[e - 1] != '"') return false;
        if (v.bs == v.bs_end) return true;
        while (v.bs != v.bs_end && *v.bs <= p) ++v.bs;
        if (v.bs == v.bs_end || *v.bs >= e - 1) return true;
        escaped = true;
        std::size_t at = v.base + p;
        ScanError err;
        return scan_.string(at, err) && at == v.base + e;
    }
    // A plain number: an integer part without a leading zero, then maybe a
    // fraction; short enough that its range needs no check.
    if (is_digit(c) && e - p <= 20) {
        std::uint32_t k = p + 1;
        if (c != '0')
            while (k < e && is_digit(w[k])) ++k;
        if (k == e) return true;
        if (w[k] == '.' && k + 1 < e) {
            ++k;
            while (k < e && is_digit(w[k])) ++k;
            if (k == e) return true;
        }
    }
    return other_scalar(v.base + p, v.base + e);
}

// A member's key, a string, at structural k and its colon at k + 1 (the
// caller has checked that both exist); kend is one past the key.
[[gnu::always_inline]] inline bool IndexedWalk::key_and_colon(View& v, std::uint32_t k, std::uint32_t& kend,
                                                             bool& escaped) {
    const std::uint32_t kp = v.ix[k], colon = v.ix[k + 1];
    return v.w[kp] == '"' && scalar(v, kp, colon, kend, escaped) && v.w[colon] == ':';
}

bool IndexedWalk::other_scalar(std::size_t at, std::size_t end) {
    ScanError err;
    bool ok = false;
    const char c = text_[at];
    switch (c) {
        case 't': ok = scan_.literal(at, "true", err); break;
        case 'f': ok = scan_.literal(at, "false", err); break;
        case 'n': ok = scan_.literal(at, "null", err); break;
        default:
            if (c == '-' || is_digit(c)) ok = scan_.number(at, err);
            break;
    }
    return ok && at == end;
}

// A container nested in an entry's object, its first structural at k: walked
// on a stack of its own, with no members noted. Leaves k after it and vend
// one past its last byte; depth is the deepest nesting met, counting this
// container when it is not empty.
IndexedWalk::Step IndexedWalk::nested(View& v, std::uint32_t& k, std::uint32_t& vend, std::size_t& depth) {
    const char* w = v.w;
    const std::uint32_t* ix = v.ix;
    const std::uint32_t n = v.n;
    bool in_object[kWalkDepth];
    std::size_t top = 0;
    depth = 0;
    // A member's key at k, then its colon; Done when both are there.
    Step step = Step::Done;
    auto key_then_colon = [&] {
        if (k + 2 >= n) return Step::Incomplete;
        bool escaped = false;
        if (!key_and_colon(v, k, vend, escaped)) return Step::Refused;
        k += 2;
        return Step::Done;
    };
    for (;;) {
        // ---- a value is expected at k ----
        if (k + 1 >= n) return Step::Incomplete;
        const std::uint32_t p = ix[k];
        const char c = w[p];
        if (c == '{' || c == '[') {
            if (w[ix[k + 1]] == (c == '{' ? '}' : ']')) {
                vend = ix[k + 1] + 1;
                k += 2;
            } else {
                if (top == kWalkDepth) return Step::Refused;
                in_object[top++] = c == '{';
                depth = std::max(depth, top);
                ++k;
                if (c == '{' && (step = key_then_colon()) != Step::Done) return step;
                continue;
            }
        } else {
            bool escaped = false;
            if (!scalar(v, p, ix[k + 1], vend, escaped)) return Step::Refused;
            ++k;
        }
        // ---- a value ended at vend: close containers or go to the next one ----
        for (;;) {
            if (top == 0) return Step::Done;
            if (k >= n) return Step::Incomplete;
            const std::uint32_t d = ix[k];
            const bool obj = in_object[top - 1];
            if (w[d] == ',') {
                ++k;
                if (obj && (step = key_then_colon()) != Step::Done) return step;
                break;
            }
            if (w[d] != (obj ? '}' : ']')) return Step::Refused;
            --top;
            vend = d + 1;
            ++k;
        }
    }
}

// Walks the value at structural k. Structurals are `{}[],:` and the first
// byte of every scalar; stage 1 has checked UTF-8 and control characters.
// An entry is nearly always an object of keys and scalars: its members are
// walked in one loop, and a nested container goes to nested().
IndexedWalk::Step IndexedWalk::walk(std::uint32_t k, std::size_t& end) {
    View v{text_ + wstart_, idx_, count_, wstart_, backslashes_.data() + bs_cursor_,
           backslashes_.data() + backslashes_.size()};
    const char* w = v.w;
    const std::uint32_t* ix = v.ix;
    const std::uint32_t n = v.n;
    members_count_ = 0;
    depth_ = 0;
    auto finish = [&](Step s) {
        bs_cursor_ = static_cast<std::size_t>(v.bs - backslashes_.data());
        return s;
    };

    std::uint32_t p = ix[k];
    std::uint32_t vend = 0;
    if (w[p] != '{') {
        // Not an object: no members to note.
        if (w[p] == '[') {
            const Step s = nested(v, k, vend, depth_);
            if (s != Step::Done) return finish(s);
        } else {
            if (k + 1 >= n) return finish(Step::Incomplete);
            bool escaped = false;
            if (!scalar(v, p, ix[k + 1], vend, escaped)) return finish(Step::Refused);
            ++k;
        }
        end = wstart_ + vend;
        cursor_ = k;
        return finish(Step::Done);
    }
    if (k + 1 >= n) return finish(Step::Incomplete);
    ++k;
    if (w[ix[k]] == '}') {
        end = wstart_ + ix[k] + 1;
        cursor_ = k + 1;
        return finish(Step::Done);
    }
    Member* out = members_.data();
    std::size_t room = members_.size();
    std::size_t count = 0;
    std::size_t depth = 1;
    for (;;) {
        // ---- at k: a key, its colon, its value, then `,` or `}` ----
        if (k + 3 >= n) return finish(Step::Incomplete);
        const std::uint32_t kp = ix[k];
        std::uint32_t kend = 0;
        bool key_escaped = false;
        if (!key_and_colon(v, k, kend, key_escaped)) return finish(Step::Refused);
        const std::uint32_t vp = ix[k + 2];
        const char c = w[vp];
        bool value_escaped = false;
        if (c == '{' || c == '[') {
            k += 2;
            std::size_t d = 0;
            const Step s = nested(v, k, vend, d);
            if (s != Step::Done) return finish(s);
            depth = std::max(depth, d + 1);
        } else {
            if (!scalar(v, vp, ix[k + 3], vend, value_escaped)) return finish(Step::Refused);
            k += 3;
        }
        if (count == room) {
            members_.resize(room * 2 + 16);
            out = members_.data();
            room = members_.size();
        }
        out[count++] = Member{v.base + kp + 1, v.base + kend - 1, v.base + vp, v.base + vend, key_escaped,
                              value_escaped};
        if (k >= n) return finish(Step::Incomplete);
        const char sep = w[ix[k]];
        ++k;
        if (sep == ',') continue;
        if (sep != '}') return finish(Step::Refused);
        members_count_ = count;
        depth_ = depth;
        end = wstart_ + ix[k - 1] + 1;
        cursor_ = k;
        return finish(Step::Done);
    }
}

}  // namespace zoq::xtream_json::json_scan
