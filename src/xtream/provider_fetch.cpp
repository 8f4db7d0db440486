// The raw provider fetches: one GET through the cached catalogue client (or
// the public-only client after the public-address check), a 64 MiB body
// limit, the status rule, and the body decoded by its byte-order mark or its
// declared charset. Single-byte and East Asian encodings go through glibc's
// iconv; UTF-8, UTF-16, windows-1252 and the special WHATWG encodings are
// decoded here. Takes no lock, writes nothing, logs nothing.
#include "xtream/provider_fetch.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "net/named_clients.hpp"
#include "net/public_address.hpp"
#include "core/text.hpp"

namespace zoq::xtream {
namespace {

// One row per encoding. encoding_for_label searches the labels to get the encoding name, and
// decode_to_utf8 later uses that name to find the row again and its converter.
struct LabelGroup {
    std::string_view encoding;  // canonical WHATWG name
    // A row left empty here needs its own branch in decode_to_utf8; without one its bytes would be
    // read as UTF-8.
    std::string_view iconv;     // glibc iconv name; empty: decoded here
    std::initializer_list<std::string_view> labels;
};

// The labels of the WHATWG Encoding Standard.
const std::array<LabelGroup, 40>& label_table() {
    // Built on first use and kept until the program ends, so pointers to rows and views of their
    // names stay valid. The array size has to follow the number of rows: too small does not
    // compile, too large leaves blank rows at the end. The encoding column is matched exactly,
    // while labels are matched without regard to case.
    static const std::array<LabelGroup, 40> table = {{
        {"UTF-8", "", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
        {"IBM866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2", "ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"}},
        {"ISO-8859-3", "ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"}},
        {"ISO-8859-4", "ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"}},
        {"ISO-8859-5", "ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5", "iso_8859-5:1988"}},
        {"ISO-8859-6", "ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7", "ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8", "ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10", "ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15", "ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", "MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874", "WINDOWS-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", "CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", "CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252", "", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
        {"windows-1253", "CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254", "CP1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", "CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", "CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", "CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", "CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", "MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK", "GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
        {"gb18030", "GB18030", {"gb18030"}},
        {"Big5", "BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS", "WINDOWS-31J", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
        {"EUC-KR", "UHC", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
        {"replacement", "", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
        {"UTF-16BE", "", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE", "", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", "", {"x-user-defined"}},
    }};
    return table;
}

// Exact, case-sensitive match on the canonical name; a label such as "latin1" finds nothing here
// and gives null.
const LabelGroup* group_for_encoding(std::string_view encoding) {
    for (const auto& g : label_table())
        if (g.encoding == encoding) return &g;
    return nullptr;
}

// Walks the input two bytes at a time and joins surrogate pairs. Each unpaired surrogate becomes
// one U+FFFD, so bad input never stops the decoding. A byte-order mark is not removed here;
// fetch_provider_text strips it first.
std::string decode_utf16(std::string_view in, bool big_endian) {
    std::string out;
    out.reserve(in.size());
    // Reads the bytes i and i + 1, so the caller must have checked that both exist. The bytes 20
    // AC give 0x20AC in big-endian order and 0xAC20 in little-endian order. The unsigned casts
    // keep bytes from 0x80 up from turning negative before the shift.
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    std::size_t i = 0;
    // Written as i + 1 < size rather than i < size - 1, which would wrap around on empty input.
    for (; i + 1 < in.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The low half occupies bytes i + 2 and i + 3, so a high surrogate at the very end
            // falls through to the replacement character.
            if (i + 3 < in.size()) {
                char32_t low = unit(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Each half carries ten bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    core::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    // Skips the low half; the loop's own step then skips the high one, four bytes
                    // in all.
                    i += 2;
                    continue;
                }
            }
            // Only the high surrogate is consumed. The unit after it is read again on its own, so
            // D800 0041 gives U+FFFD and then "A".
            core::append_utf8(out, core::kReplacementChar);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            core::append_utf8(out, core::kReplacementChar);
        } else {
            core::append_utf8(out, u);
        }
    }
    if (i < in.size()) core::append_utf8(out, core::kReplacementChar);  // an odd last byte
    return out;
}

// windows-1252 as the WHATWG index has it (0x80-0x9F; the rest is Latin-1).
std::string decode_windows_1252(std::string_view in) {
    // Indexed by byte minus 0x80, so byte 0x80 gives entry 0, U+20AC. Every byte has an entry or
    // maps to itself, which is why this decoder has no error path.
    static constexpr char16_t k80[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(in.size() * 2);
    // The loop variable must be unsigned: as a signed char, 0xE9 would be negative, miss the range
    // test and be passed on as a huge code point.
    for (unsigned char c : in) {
        if (c >= 0x80 && c <= 0x9F) core::append_utf8(out, k80[c - 0x80]);
        else core::append_utf8(out, c);
    }
    return out;
}

// Through iconv; a sequence it refuses becomes U+FFFD and decoding goes on
// after its first byte.
std::string decode_with_iconv(std::string_view in, const char* name) {
    iconv_t cd = iconv_open("UTF-8", name);
    // When iconv has no converter of that name, the bytes are treated as UTF-8 instead of failing
    // the fetch.
    if (cd == reinterpret_cast<iconv_t>(-1)) return core::to_valid_utf8(in);
    std::string out;
    out.reserve(in.size() * 2);
    // iconv's signature wants a non-const pointer, but it only advances src and does not write to
    // the input.
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char buf[16384];
    // Each iconv call moves src and src_left past what it converted, and the next round resumes
    // there. The loop ends when all input is taken or a truncated sequence is met.
    while (src_left > 0) {
        char* dst = buf;
        std::size_t dst_left = sizeof buf;
        std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
        // Appended before the result is looked at, because iconv also leaves valid output in buf
        // when it stops on an error.
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (rc != static_cast<std::size_t>(-1)) break;
        // Only the output buffer was full; the text so far is already in out, so the next round
        // continues with an empty buffer.
        if (errno == E2BIG) continue;
        core::append_utf8(out, core::kReplacementChar);
        if (errno == EINVAL) break;  // truncated at the end
        // Skipping a single byte guarantees progress, and lets a valid character that starts right
        // after the bad byte still be decoded.
        ++src;
        --src_left;
        // Null buffers put the converter back in its initial state. For ISO-2022-JP this means the
        // following bytes are read as ASCII until the next escape sequence.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush a stateful encoding (ISO-2022-JP) back to its initial state.
    char* dst = buf;
    std::size_t dst_left = sizeof buf;
    // Some converters, such as glibc's CP1258, hold back a letter in case a combining mark
    // follows. This call releases it, so the append below is needed to keep the last character.
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    iconv_close(cd);
    return out;
}

// Guards the charset lookup: a Content-Type with control or non-ASCII bytes is ignored as a whole,
// leaving the encoding at UTF-8. An empty value passes.
bool header_is_visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

std::string too_large_text(std::uint64_t limit) { return fmt::format("Response too large (over {} bytes)", limit); }

}  // namespace

// The result views a string literal in the table, so it outlives the label passed in. No row has
// an empty label, so an empty charset counts as unknown.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    label = core::trim(label);
    for (const auto& g : label_table())
        for (std::string_view l : g.labels)
            if (core::iequals(l, label)) return g.encoding;
    return std::nullopt;
}

// Expects a canonical name from encoding_for_label, not a raw label: "latin1" passed directly
// matches no branch and no row, and would be read as UTF-8.
std::string decode_to_utf8(std::string_view bytes, std::string_view encoding) {
    if (encoding == "UTF-8") return core::to_valid_utf8(bytes);
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    if (encoding == "windows-1252") return decode_windows_1252(bytes);
    // These encodings are deliberately not decoded: a body of any length becomes a single U+FFFD,
    // and an empty one stays empty.
    if (encoding == "replacement") {
        std::string out;
        if (!bytes.empty()) core::append_utf8(out, core::kReplacementChar);
        return out;
    }
    if (encoding == "x-user-defined") {
        std::string out;
        // Bytes from 0x80 up move to the private use area: 0x80 becomes U+F780 and 0xFF becomes
        // U+F7FF.
        for (unsigned char c : bytes) core::append_utf8(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
        return out;
    }
    const LabelGroup* g = group_for_encoding(encoding);
    if (!g || g->iconv.empty()) return core::to_valid_utf8(bytes);
    // The copy supplies the terminating zero that a string_view does not promise; it lives until
    // the call returns.
    return decode_with_iconv(bytes, std::string(g->iconv).c_str());
}

// Skips the media type, then goes through the parameters between semicolons. From `text/html; a=1;
// Charset="latin1"` it returns latin1. The first charset parameter decides, even when its value is
// empty.
std::optional<std::string> charset_from_content_type(std::string_view value) {
    std::size_t semi = value.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view rest = value.substr(semi + 1);
    for (;;) {
        std::size_t next = rest.find(';');
        // On the last parameter next is npos, and substr then takes everything that is left.
        std::string_view piece = rest.substr(0, next);
        std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && core::iequals(core::trim(piece.substr(0, eq)), "charset")) {
            std::string_view v = core::trim(piece.substr(eq + 1));
            while (!v.empty() && v.front() == '"') v.remove_prefix(1);
            while (!v.empty() && v.back() == '"') v.remove_suffix(1);
            return std::string(v);
        }
        if (next == std::string_view::npos) return std::nullopt;
        rest = rest.substr(next + 1);
    }
}

// The certificate test comes first, so an error that is also a connect failure still gets the
// certificate prefix. The context is used only when neither prefix applies.
std::string describe_http_error(std::string_view context, const net::HttpError& error) {
    if (error.mentions_certificate()) return "provider_certificate_error: " + error.message;
    if (error.is_timeout() || error.is_connect()) return "provider_unreachable: " + error.message;
    return std::string(context) + ": " + error.message;
}

// The head handler picks the encoding and may refuse the response, the body handler collects bytes
// up to the limit, and decoding starts only once the whole body is in. The limit counts bytes
// before decoding; the returned UTF-8 text can be longer.
Result<std::string> fetch_provider_text(const net::HttpClient& client, const std::string& url, std::uint64_t limit) {
    net::Request request;
    request.url = url;
    std::optional<std::string> refused;
    std::string encoding = "UTF-8";
    std::string body;
    net::ResponseHandler handler;
    handler.on_head = [&](const net::ResponseHead& head) {
        // Only 429 and 5xx are refused. Other statuses, 404 for instance, pass on to the body, and
        // their text is returned as a success.
        if (head.status == 429 || (head.status >= 500 && head.status <= 599)) {
            refused = fmt::format("provider_server_error: HTTP {}", head.status);
            return net::Flow::Stop;
        }
        if (auto type = head.header("Content-Type"); type && header_is_visible_ascii(*type)) {
            if (auto label = charset_from_content_type(*type))
                if (auto known = encoding_for_label(*label)) encoding = std::string(*known);
        }
        // Refuses early when the declared length is already over the limit, before any of the body
        // is collected.
        if (head.content_length && *head.content_length > limit) {
            refused = too_large_text(limit);
            return net::Flow::Stop;
        }
        return net::Flow::Continue;
    };
    handler.on_body = [&](std::string_view chunk) {
        // Counts the bytes that really arrive, which covers responses without a declared length.
        // The check precedes the append, so body never exceeds the limit; exactly limit bytes are
        // accepted.
        if (body.size() + chunk.size() > limit) {
            refused = too_large_text(limit);
            return net::Flow::Stop;
        }
        body.append(chunk);
        return net::Flow::Continue;
    };
    auto outcome = client.stream(request, handler);
    // Looked at before the outcome, because a handler that stops the transfer has the more precise
    // reason, whatever the client reports for the stopped stream.
    if (refused) return fail(*refused);
    if (!outcome)
        return fail(describe_http_error(outcome.error().in_body ? "Failed to read response" : "Request failed",
                                        outcome.error()));

    std::string_view bytes = body;
    // A byte-order mark wins over the declared charset: a body starting with EF BB BF is read as
    // UTF-8 even under charset=latin1. The mark is cut off so that it does not appear in the text.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_to_utf8(bytes.substr(3), "UTF-8");
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_to_utf8(bytes.substr(2), "UTF-16LE");
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_to_utf8(bytes.substr(2), "UTF-16BE");
    return decode_to_utf8(bytes, encoding);
}

Reply iptv_fetch_command(Call& call) {
    auto client = net::catalog_client_for_provider(call.text("dnsProvider"));
    if (!client) return client.err();
    auto text = fetch_provider_text(*client, call.text("url"), kProviderFetchLimit);
    if (!text) return text.err();
    // Moved rather than copied, since the text can be tens of megabytes.
    return Json(std::move(*text));
}

// Differs from iptv_fetch_command in checking the address before a client is obtained, and in
// using the public-only client. The url is read once, so the string checked is the string fetched.
Reply iptv_fetch_public_command(Call& call) {
    const std::string url = call.text("url");
    if (Status st = net::check_public_url(url); !st) return st.err();
    auto client = net::public_client_for_provider(call.text("dnsProvider"));
    if (!client) return client.err();
    auto text = fetch_provider_text(*client, url, kProviderFetchLimit);
    if (!text) return text.err();
    return Json(std::move(*text));
}

}  // namespace zoq::xtream
