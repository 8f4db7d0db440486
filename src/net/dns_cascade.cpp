// DNS cascade: the Cloudflare and Quad9 DNS-over-HTTPS presets, one
// resolver per service (RFC 8484 GET queries over our own HTTP client, with
// a small answer cache), the cascade that tries them for 3 s each before the
// system resolver, and the RFC 1035 wire format they speak.
#include "net/dns_cascade.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "net/http_client.hpp"
#include "core/log.hpp"
#include "core/task_pool.hpp"

namespace zoq::net {

namespace {
constexpr std::string_view kLogTarget = "zoqplayer_lib::dns";

constexpr std::size_t kMaxDnsMessage = 65535;
// When this many names are stored, remember() first drops the expired ones and empties the whole
// map if that frees nothing.
constexpr std::size_t kCacheEntries = 256;
// One day in seconds: a longer TTL from a service is cut to this before it is stored.
constexpr std::uint32_t kMaxCacheTtl = 86400;
}  // namespace

// --------------------------------------------------------------- addresses

IpAddr IpAddr::v4_from(std::uint32_t v) {
    // The most significant byte goes first, which is network order and the layout inet_pton and
    // the socket structures use: 0x01020304 becomes 1.2.3.4.
    IpAddr a;
    a.bytes[0] = static_cast<std::uint8_t>(v >> 24);
    a.bytes[1] = static_cast<std::uint8_t>(v >> 16);
    a.bytes[2] = static_cast<std::uint8_t>(v >> 8);
    a.bytes[3] = static_cast<std::uint8_t>(v);
    return a;
}

std::uint32_t IpAddr::v4() const {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           bytes[3];
}

// One of the eight 16-bit groups of an IPv6 address, i from 0 to 7; for 2001:db8::1, group(1) is
// 0x0db8. The index is not checked.
std::uint16_t IpAddr::group(int i) const {
    return static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    std::string s(text);
    IpAddr a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    a.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

// Keeps the bare address: port and IPv6 scope are dropped, which lets system_lookup compare
// entries for duplicates. Families other than IPv4 and IPv6 give nothing.
std::optional<IpAddr> IpAddr::from_sockaddr(const sockaddr* address) {
    IpAddr ip;
    if (address->sa_family == AF_INET) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return ip;
    }
    if (address->sa_family == AF_INET6) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

std::string IpAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {0};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

// ---------------------------------------------------------- system lookup

Result<Addresses> system_lookup(const std::string& name, const LookupLimits& limits) {
    // Owned jointly by the waiting caller and the pool task. A caller that gives up early returns
    // while getaddrinfo still runs, so the task must not write to the caller's stack.
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        int rc = 0;
        Addresses addrs;
    };
    auto shared = std::make_shared<Shared>();
    // getaddrinfo cannot be interrupted: it runs as a task of the blocking
    // pool, left to finish by itself when the caller stops waiting (the pool
    // still owns its thread, so the lookup ends before the program does).
    core::rt::spawn_blocking([shared, name] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo may list each address once per type. The duplicate
        // test below catches repeats and keeps the system's order of preference.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(name.c_str(), "0", &hints, &res);
        Addresses addrs;
        for (addrinfo* ai = res; rc == 0 && ai; ai = ai->ai_next) {
            auto a = IpAddr::from_sockaddr(ai->ai_addr);
            if (a && std::find(addrs.begin(), addrs.end(), *a) == addrs.end()) addrs.push_back(*a);
        }
        if (res) freeaddrinfo(res);
        // The lock is taken only to publish the result. Holding it during getaddrinfo would block
        // the caller's loop and with it the cancel and deadline checks.
        std::lock_guard lock(shared->mutex);
        shared->rc = rc;
        shared->addrs = std::move(addrs);
        shared->done = true;
        shared->cv.notify_all();
    });

    std::unique_lock lock(shared->mutex);
    // A finished result is looked at first, so it wins even when the deadline has just passed.
    while (!shared->done) {
        if (limits.cancel && limits.cancel->cancelled()) return fail("name lookup cancelled");
        // The cancel token does not wake the condition variable, so the wait is cut into slices of
        // 50 ms and a cancel is noticed within about that time. A deadline 20 ms away shortens the
        // slice to 20 ms.
        auto slice = Clock::now() + std::chrono::milliseconds(50);
        if (limits.deadline && *limits.deadline <= Clock::now()) return fail("name lookup timed out");
        if (limits.deadline && *limits.deadline < slice) slice = *limits.deadline;
        shared->cv.wait_until(lock, slice);
    }
    if (shared->rc != 0) return fail(std::string("failed to lookup address information: ") + gai_strerror(shared->rc));
    return shared->addrs;
}

// ------------------------------------------------------------- wire format

namespace dns_wire {

namespace {

// DNS numbers travel high byte first, whatever the byte order of the machine; put32 builds on this
// by writing its upper half first.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// A cursor over one message, which must outlive it. The reads that return bool check the length
// first; after a false the position may be partly advanced, so the decoders give up at the first
// failure.
class Reader {
public:
    explicit Reader(std::string_view m) : m_(m) {}
    bool u16(std::uint16_t& v) {
        if (pos_ + 2 > m_.size()) return false;
        v = static_cast<std::uint16_t>((byte(pos_) << 8) | byte(pos_ + 1));
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi, lo;
        if (!u16(hi) || !u16(lo)) return false;
        v = (std::uint32_t{hi} << 16) | lo;
        return true;
    }
    bool skip(std::size_t n) {
        if (pos_ + n > m_.size()) return false;
        pos_ += n;
        return true;
    }
    // Reads a possibly compressed name; `out` gets it dotted when given.
    bool name(std::string* out) {
        // p follows the name through the message, while pos_ moves just once, to the byte where
        // the record continues after the name.
        std::size_t p = pos_;
        bool jumped = false;
        // Each label or pointer takes one round. The limit ends a chain of pointers that leads
        // back to itself, which would otherwise loop forever.
        for (int hops = 0; hops < 64; ++hops) {
            if (p >= m_.size()) return false;
            std::uint8_t len = byte(p);
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= m_.size()) return false;
                // The lower 14 bits are an offset from the start of the message: C0 0C gives 12,
                // the first byte after the 12-byte header.
                std::size_t target = ((len & 0x3F) << 8) | byte(p + 1);
                // The first pointer ends the name in the record, so reading resumes after its two
                // bytes. Later pointers lie elsewhere in the message and must not move the
                // position again.
                if (!jumped) pos_ = p + 2;
                jumped = true;
                p = target;
                continue;
            }
            // Here the top two bits are 01 or 10, which are neither a plain label length nor a
            // pointer.
            if (len & 0xC0) return false;
            if (len == 0) {
                if (!jumped) pos_ = p + 1;
                return true;
            }
            if (p + 1 + len > m_.size()) return false;
            if (out) {
                if (!out->empty()) out->push_back('.');
                out->append(m_.substr(p + 1, len));
            }
            p += 1 + len;
        }
        return false;
    }
    // Does not check n against what is left; decode_response compares the record length with the
    // message size before it calls this.
    std::string_view bytes(std::size_t n) {
        auto s = m_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    std::size_t pos() const { return pos_; }

private:
    std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(m_[i]); }
    std::string_view m_;
    std::size_t pos_ = 0;
};

Status put_name(std::string& out, std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // With the first length byte and the closing zero, 253 characters fill the 255 bytes that DNS
    // allows for a name.
    if (name.empty() || name.size() > 253) return fail("invalid DNS name");
    while (!name.empty()) {
        auto dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        // An empty label, as in "a..b", would be written as a zero byte and end the name early. A
        // length above 63 would collide with the pointer bits that Reader::name tests.
        if (label.empty() || label.size() > 63) return fail("invalid DNS name");
        out.push_back(static_cast<char>(label.size()));
        out.append(label);
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    out.push_back('\0');
    return {};
}

}  // namespace

Result<std::string> encode_query(std::string_view name, std::uint16_t qtype, std::uint16_t id) {
    std::string out;
    put16(out, id);
    put16(out, 0x0100);  // recursion desired
    // The four counts of the header: one question, and no answer, authority or additional records.
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    ZOQ_TRY(put_name(out, name));
    put16(out, qtype);
    put16(out, 1);  // IN
    return out;
}

Result<Answer> decode_response(std::string_view message, std::uint16_t expected_id) {
    Reader r(message);
    std::uint16_t id, flags, qd, an, ns, ar;
    if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
        return fail("truncated DNS message");
    // The top flag bit marks a response; decode_query tests the same bit the other way round.
    if (!(flags & 0x8000)) return fail("DNS message is not a response");
    if (id != expected_id) return fail("DNS response id mismatch");
    Answer a;
    // A non-zero code is not an error at this level: the answer is returned with it, and
    // DohResolver::query decides what it means.
    a.rcode = flags & 0x000F;
    // The question is stepped over: its name, then four bytes of type and class.
    for (int i = 0; i < qd; ++i)
        if (!r.name(nullptr) || !r.skip(4)) return fail("truncated DNS message");
    bool any_ttl = false;
    for (int i = 0; i < an; ++i) {
        std::uint16_t type, cls, len;
        std::uint32_t ttl;
        if (!r.name(nullptr) || !r.u16(type) || !r.u16(cls) || !r.u32(ttl) || !r.u16(len))
            return fail("truncated DNS message");
        // Must come before r.bytes(len), which trusts its argument.
        if (r.pos() + len > message.size()) return fail("truncated DNS message");
        std::string_view data = r.bytes(len);
        IpAddr ip;
        if (cls == 1 && type == kTypeA && len == 4) {
            std::memcpy(ip.bytes.data(), data.data(), 4);
        } else if (cls == 1 && type == kTypeAAAA && len == 16) {
            ip.v6 = true;
            std::memcpy(ip.bytes.data(), data.data(), 16);
        } else {
            // Other record types, such as the CNAME records ahead of an address, are passed over.
            // Their TTL does not count towards min_ttl.
            continue;
        }
        a.addresses.push_back(ip);
        // The first address sets the value and later ones can only lower it: TTLs of 300 and 60
        // give 60. The flag is needed because a real TTL may itself be 0.
        a.min_ttl = any_ttl ? std::min(a.min_ttl, ttl) : ttl;
        any_ttl = true;
    }
    return a;
}

// Reads the header and the first question; further questions and records are left unread. The last
// three counts go to `skip` just to move past them.
Result<Question> decode_query(std::string_view message) {
    Reader r(message);
    Question q;
    std::uint16_t flags, qd, skip;
    if (!r.u16(q.id) || !r.u16(flags) || !r.u16(qd) || !r.u16(skip) || !r.u16(skip) || !r.u16(skip))
        return fail("truncated DNS message");
    if ((flags & 0x8000) || qd < 1) return fail("not a DNS query");
    std::uint16_t cls;
    if (!r.name(&q.name) || !r.u16(q.qtype) || !r.u16(cls)) return fail("truncated DNS message");
    return q;
}

// Builds the reply to a question read by decode_query. Addresses of the other family are left out,
// so an A question with nothing but IPv6 addresses gets a reply with no records, as does any type
// besides A and AAAA.
std::string encode_response(const Question& q, int rcode, const Addresses& addresses, std::uint32_t ttl) {
    Addresses matching;
    for (const auto& a : addresses)
        if (a.v6 == (q.qtype == kTypeAAAA) && (q.qtype == kTypeA || q.qtype == kTypeAAAA)) matching.push_back(a);
    if (rcode != 0) matching.clear();
    std::string out;
    put16(out, q.id);
    // 0x8180 sets the response, recursion desired and recursion available bits, and the low four
    // bits carry the code: rcode 3 gives 0x8183.
    put16(out, static_cast<std::uint16_t>(0x8180 | (rcode & 0xF)));
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(matching.size()));
    put16(out, 0);
    put16(out, 0);
    // For the root, whose name is read as empty, put_name fails before writing anything, and the
    // single zero byte is then the root's encoding.
    if (!put_name(out, q.name)) out.push_back('\0');
    put16(out, q.qtype);
    put16(out, 1);
    for (const auto& a : matching) {
        put16(out, 0xC00C);  // the question's name
        put16(out, a.v6 ? kTypeAAAA : kTypeA);
        put16(out, 1);
        put32(out, ttl);
        put16(out, a.v6 ? 16 : 4);
        out.append(reinterpret_cast<const char*>(a.bytes.data()), a.v6 ? 16 : 4);
    }
    return out;
}

namespace {
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Collects bits in `acc` and emits a character for every six. Older bits shifted out at the top do
// no harm, since just the lowest `bits` bits are still unread. No padding is written, as DNS over
// HTTPS requires.
std::string base64url(std::string_view bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kB64Url[(acc >> bits) & 0x3F]);
        }
    }
    // Leftover bits are filled with zeros on the right: the byte 0x66 gives 011001 ("Z"), then 10
    // becomes 100000 ("g"), so the text is "Zg".
    if (bits > 0) out.push_back(kB64Url[(acc << (6 - bits)) & 0x3F]);
    return out;
}

Result<std::string> base64url_decode(std::string_view text) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // Padding is optional, and whatever follows the first '=' is ignored.
        if (c == '=') break;
        const char* p = std::strchr(kB64Url, c);
        // strchr also finds the terminating zero of the table, so a NUL character needs its own
        // test.
        if (!p || !c) return fail("invalid base64url");
        acc = (acc << 6) | static_cast<std::uint32_t>(p - kB64Url);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Fewer than eight remaining bits are filler and are dropped: "Zg" holds twelve bits and
    // yields the one byte 0x66.
    return out;
}

}  // namespace dns_wire

// ----------------------------------------------------------- DoH resolver

namespace {

// Gives the service's own addresses for its TLS name: the DoH client never
// looks anything up to reach its service.
class FixedResolver final : public NameResolver {
public:
    explicit FixedResolver(Addresses a) : addrs_(std::move(a)) {}
    Result<Addresses> resolve(const std::string&, const LookupLimits&) const override { return addrs_; }

private:
    Addresses addrs_;
};

std::string rcode_text(int rcode) {
    static constexpr std::string_view kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
    if (rcode >= 0 && rcode < 6) return std::string(kNames[rcode]);
    return "rcode " + std::to_string(rcode);
}

}  // namespace

// Fixed after build() except for the cache, which the const lookups change under the mutex. The
// lock is not held during a request, so two threads may ask for the same name at once, and the
// later answer replaces the earlier.
class DohResolver {
public:
    static Result<std::shared_ptr<const DohResolver>> build(const DohServerGroup& group) {
        if (group.tls_name.empty()) return fail("no TLS server name");
        Addresses servers;
        for (const auto& text : group.addresses) {
            auto a = IpAddr::parse(text);
            // One unreadable address rejects the whole group, and build_doh_resolvers then leaves
            // that service out.
            if (!a) return fail("invalid server address " + text);
            servers.push_back(*a);
        }
        if (servers.empty()) return fail("no server address");
        ClientOptions o;
        o.connect_timeout_s = static_cast<std::uint64_t>(kDohServiceTimeout.count());
        o.total_timeout_s = static_cast<std::uint64_t>(kDohServiceTimeout.count());
        // A redirect could name another host, and FixedResolver would answer for it with this
        // service's addresses.
        o.redirects = [](const std::vector<std::string>&, const std::string&) -> std::optional<std::string> {
            return std::string("DoH services do not redirect");
        };
        o.resolver = std::make_shared<FixedResolver>(std::move(servers));
        o.system_proxy = false;
        o.ca_file = group.ca_file;
        auto client = build_client(o);
        if (!client) return client.err();
        // The URL carries the TLS name, not an IP address, so the certificate is matched against
        // that name while FixedResolver supplies the addresses to connect to.
        std::string base = "https://" + group.tls_name + ":" + std::to_string(group.port) + group.path;
        return std::shared_ptr<const DohResolver>(new DohResolver(std::move(base), std::move(client.value())));
    }

    // The addresses of `name`: A records, or the AAAA records when there is
    // no A record. `timed_out` tells a time-out from other errors.
    Result<Addresses> lookup(const std::string& name, const LookupLimits& limits, bool& timed_out) const {
        // Cleared first because a cache hit or a failure other than a time-out never sets it.
        timed_out = false;
        if (auto hit = cached(name)) return *hit;
        std::uint32_t ttl = 0;
        auto a = query(name, dns_wire::kTypeA, limits, timed_out, ttl);
        if (!a) return a;
        // Only a successful but empty A answer leads to the AAAA query; an error ends the lookup.
        // The deadline is a point in time, so both queries share the same window.
        if (a->empty()) {
            a = query(name, dns_wire::kTypeAAAA, limits, timed_out, ttl);
            if (!a) return a;
        }
        // `ttl` was overwritten by the last query, so it belongs to the addresses being stored.
        remember(name, *a, ttl);
        return a;
    }

private:
    DohResolver(std::string base, HttpClient client) : base_url_(std::move(base)), client_(std::move(client)) {}

    Result<Addresses> query(const std::string& name, std::uint16_t qtype, const LookupLimits& limits, bool& timed_out,
                            std::uint32_t& ttl) const {
        auto message = dns_wire::encode_query(name, qtype);
        if (!message) return message.err();
        Request req;
        // The base64url alphabet has no '+', '/' or '=', so the value can go into the address
        // without escaping.
        req.url = base_url_ + "?dns=" + dns_wire::base64url(*message);
        req.headers = {{"Accept", "application/dns-message"}};
        if (limits.cancel) req.cancel = *limits.cancel;
        req.deadline = limits.deadline;
        auto resp = client_.fetch(req, kMaxDnsMessage);
        if (!resp) {
            // Only a failed request can count as a time-out. A wrong status, a malformed message
            // or a DNS error code leaves the flag false, and the cascade moves on to the next
            // service.
            timed_out = resp.error().is_timeout();
            return fail(resp.error().text());
        }
        if (resp->head.status != 200) return fail("DoH service answered HTTP " + std::to_string(resp->head.status));
        auto answer = dns_wire::decode_response(resp->body);
        if (!answer) return answer.err();
        // NXDOMAIN is a failure here too, so a name unknown to one service is still tried with the
        // next and finally with the system.
        if (answer->rcode != 0) return fail("DNS answer " + rcode_text(answer->rcode));
        ttl = answer->min_ttl;
        return answer->addresses;
    }

    // Returns a copy, which stays valid after the lock is released even if another thread clears
    // the map. An expired entry is removed when it is next asked for.
    std::optional<Addresses> cached(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(name);
        if (it == cache_.end()) return std::nullopt;
        if (it->second.expires <= Clock::now()) {
            cache_.erase(it);
            return std::nullopt;
        }
        return it->second.addresses;
    }

    void remember(const std::string& name, const Addresses& addrs, std::uint32_t ttl) const {
        // A TTL of 0 forbids reuse, and an empty answer is not kept, so such a name is asked for
        // again on the next lookup.
        if (ttl == 0 || addrs.empty()) return;
        std::lock_guard lock(mutex_);
        if (cache_.size() >= kCacheEntries) {
            const auto now = Clock::now();
            // Expired entries go first. If all 256 are still current, everything is dropped, which
            // costs new queries but keeps the map bounded without tracking use.
            std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
            if (cache_.size() >= kCacheEntries) cache_.clear();
        }
        cache_[name] = {addrs, Clock::now() + std::chrono::seconds(std::min(ttl, kMaxCacheTtl))};
    }

    struct Entry {
        Addresses addresses;
        Clock::time_point expires;
    };
    std::string base_url_;
    HttpClient client_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Entry> cache_;
};

// ------------------------------------------------------------------ presets

DohServerGroup cloudflare_preset() {
    // The fields are filled by position. Addresses of both families are listed, so the service can
    // be reached over IPv4 or IPv6.
    return {"cloudflare", "cloudflare-dns.com",
            {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"}, 443, "/dns-query", ""};
}

DohServerGroup quad9_preset() {
    return {"quad9", "dns.quad9.net", {"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9"}, 443, "/dns-query", ""};
}

namespace {

// The mutex guards both groups, since a test may replace them while another thread builds its
// resolvers. Resolvers already built keep the group they were made from.
struct PresetOverride {
    std::mutex mutex;
    std::optional<DohServerGroup> cloudflare, quad9;
};
PresetOverride& preset_override() {
    static PresetOverride o;
    return o;
}

// Copies the group while the lock is held, so the caller never holds a reference into the shared
// state.
DohServerGroup effective_cloudflare() {
    auto& o = preset_override();
    std::lock_guard lock(o.mutex);
    return o.cloudflare ? *o.cloudflare : cloudflare_preset();
}

DohServerGroup effective_quad9() {
    auto& o = preset_override();
    std::lock_guard lock(o.mutex);
    return o.quad9 ? *o.quad9 : quad9_preset();
}

}  // namespace

// The chosen provider comes first and the other serves as its backup. Any other name gives an
// empty list.
std::vector<DohServerGroup> doh_groups_for_provider(std::string_view dns_provider) {
    if (dns_provider == "cloudflare") return {effective_cloudflare(), effective_quad9()};
    if (dns_provider == "quad9") return {effective_quad9(), effective_cloudflare()};
    return {};
}

std::vector<std::shared_ptr<const DohResolver>> build_doh_resolvers(const std::vector<DohServerGroup>& groups) {
    std::vector<std::shared_ptr<const DohResolver>> out;
    for (const auto& g : groups) {
        auto r = DohResolver::build(g);
        if (!r) {
            LOG_WARN("[DNS Cascade] Résolveur DoH indisponible");
            LOG_DEBUG("[DNS Cascade] Résolveur DoH indisponible : {}", r.error());
            // A service that cannot be set up is skipped, so the result may be shorter than
            // `groups` or even empty. The numbers in the cascade's log lines count the services
            // that remain.
            continue;
        }
        out.push_back(std::move(r.value()));
    }
    return out;
}

std::shared_ptr<const CascadeResolver> cascade_for_provider(std::string_view dns_provider) {
    // Null means no cascade at all. For a known provider whose services all fail to build, the
    // caller still gets a resolver, which goes straight to the system lookup.
    if (dns_provider != "cloudflare" && dns_provider != "quad9") return nullptr;
    return std::make_shared<CascadeResolver>(build_doh_resolvers(doh_groups_for_provider(dns_provider)));
}

// ------------------------------------------------------------------ cascade

CascadeResolver::CascadeResolver(std::vector<std::shared_ptr<const DohResolver>> resolvers)
    : resolvers_(std::move(resolvers)) {}

Result<Addresses> CascadeResolver::resolve(const std::string& name, const LookupLimits& limits) const {
    return cascade_lookup(resolvers_, name, limits);
}

// Tries the services strictly one after the other and ends with system_lookup. Every success is
// final, even an empty address list: a name with neither A nor AAAA records is not passed on.
Result<Addresses> cascade_lookup(const std::vector<std::shared_ptr<const DohResolver>>& resolvers,
                                 const std::string& name, const LookupLimits& limits) {
    for (std::size_t i = 0; i < resolvers.size(); ++i) {
        const std::size_t n = i + 1;
        // Each service gets a fresh window. With 10 s on the caller's deadline, two time-outs use
        // 6 s and leave 4 s for the system lookup.
        Clock::time_point cap = Clock::now() + kDohServiceTimeout;
        // Remembers which limit was the nearer one, since `cap` alone no longer tells. With 2 s
        // left the cap is 2 s, and a time-out then means the caller's time is over.
        const bool outer_first = limits.deadline && *limits.deadline < cap;
        if (outer_first) cap = *limits.deadline;
        bool timed_out = false;
        auto r = resolvers[i]->lookup(name, LookupLimits{cap, limits.cancel}, timed_out);
        // Checked before the result, so a cancel ends the cascade at once instead of being logged
        // as a failed service and followed by the next attempt.
        if (limits.cancel && limits.cancel->cancelled()) return fail("name lookup cancelled");
        if (r) {
            LOG_DEBUG("[DNS Cascade] Résolu via DoH #{}: {} → {}", n, name, r->empty() ? std::string() : r->front().to_string());
            return r;
        }
        if (timed_out) {
            LOG_WARN("[DNS Cascade] DoH #{} timeout (3s)", n);
            // The caller's own time is up: nothing after this could still connect in time.
            if (outer_first) return fail("name lookup timed out");
        } else {
            // The warning carries just the position; the name and the error text go to the debug
            // line.
            LOG_WARN("[DNS Cascade] DoH #{} en échec", n);
            LOG_DEBUG("[DNS Cascade] DoH #{} erreur pour {}: {}", n, name, r.error());
        }
    }
    LOG_WARN("[DNS Cascade] Fallback DNS système");
    LOG_DEBUG("[DNS Cascade] Fallback DNS système pour {}", name);
    // The caller's own limits apply here, not the cap of a single service; without a deadline the
    // wait lasts until the system answers or a cancel comes.
    return system_lookup(name, limits);
}

namespace testing {
// An empty optional brings the built-in preset back. The change takes effect for resolvers built
// afterwards.
void set_doh_presets_override(std::optional<DohServerGroup> cloudflare, std::optional<DohServerGroup> quad9) {
    auto& o = preset_override();
    std::lock_guard lock(o.mutex);
    o.cloudflare = std::move(cloudflare);
    o.quad9 = std::move(quad9);
}
}  // namespace testing

}  // namespace zoq::net
