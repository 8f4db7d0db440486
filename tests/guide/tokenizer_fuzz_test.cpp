// Bounded random-mutation runs over guide fixtures: the tokenizer and the
// whole reader must end every input with an event stream that terminates,
// positions that never go back, and no crash, whatever the bytes and however
// the source splits them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "guide/xml_tokenizer.hpp"
#include "guide/sync_run.hpp"
#include "guide_fixtures.hpp"

namespace zoq::guide {
namespace {

// Hands out the bytes in chunks of random size.
class ChoppySource : public core::ByteSource {
public:
    // Keeps a view and a reference, so the bytes and the generator must outlive the source.
    // Sharing the test's generator makes the chunk sizes part of the sequence that the seed fixes.
    ChoppySource(std::string_view bytes, std::mt19937& rng) : bytes_(bytes), rng_(rng) {}
    Result<std::size_t> read(char* out, std::size_t n) override {
        // The smallest of the room offered, the bytes left and a draw from 1 to 700. With 1000
        // bytes left, room for 4096 and a draw of 350, it hands out 350. For a non-zero n the
        // result is 0 only once the bytes are used up.
        std::size_t k = std::min<std::size_t>({n, bytes_.size() - pos_, 1 + rng_() % 700});
        std::memcpy(out, bytes_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::mt19937& rng_;
};

// Works on its own copy, so the seed in the corpus stays intact for later runs.
std::string mutate(std::string s, std::mt19937& rng) {
    static const char* kTokens[] = {"<", ">", "&", ";", "\"", "'", "<!--", "-->", "<![CDATA[", "]]>", "</", "/>",
                                    "<?", "?>", "<!DOCTYPE [", "]", "&#x", "&amp;", "\r", "\xC3", "\xFF", "\0"};
    const int edits = 1 + rng() % 8;
    // An erase or a cut can empty the string, and the modulo below would then divide by zero, so
    // the loop stops early.
    for (int e = 0; e < edits && !s.empty(); ++e) {
        std::size_t at = rng() % s.size();
        switch (rng() % 4) {
            case 0: s.erase(at, 1 + rng() % 16); break;
            case 1: s.insert(at, kTokens[rng() % (sizeof kTokens / sizeof *kTokens)]); break;
            case 2: s[at] = static_cast<char>(rng()); break;
            case 3: s.resize(at); break;
        }
    }
    return s;
}

std::vector<std::string> seeds() {
    std::vector<std::string> out;
    const std::int64_t t = test::kNow;
    // Holds an entity, a character reference, a CDATA section, a comment and a processing
    // instruction, so that edits can land inside different kinds of markup.
    out.push_back(test::guide_doc(test::channel_xml("c1", "Un &amp; Deux") +
                                  test::programme_xml("c1", t, t + 60, "<title lang=\"fr\">A&#233;<![CDATA[x]]></title><desc>d</desc>") +
                                  "<!-- note --><?pi x?>"));
    const std::filesystem::path edge = "/work/shared/realdata/xmltv/edge/xmltv-project";
    // The folder is optional. Without it the built guide is still in the list, so taking a run
    // number modulo the corpus size stays valid.
    if (std::filesystem::exists(edge))
        for (auto& entry : std::filesystem::directory_iterator(edge)) {
            if (entry.path().extension() != ".xml") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    return out;
}

TEST(GuideFuzz, TokenizerSurvivesMutatedGuides) {
    std::mt19937 rng(20240601);
    const auto corpus = seeds();
    // A fixed number of runs from a fixed seed: the same inputs on every
    // machine, however loaded, so a failure can be replayed.
    constexpr std::uint64_t kRuns = 600;
    for (std::uint64_t runs = 0; runs < kRuns; ++runs) {
        const std::string input = mutate(corpus[runs % corpus.size()], rng);
        ChoppySource source(input, rng);
        XmlPullTokenizer tok(source, 1 + rng() % 9000);
        std::uint64_t last = 0;
        std::size_t events = 0;
        for (;;) {
            const XmlEvent& ev = tok.next();
            // Equal positions are allowed, as one read position may yield more than one event;
            // going back is not.
            ASSERT_GE(tok.position(), last);
            ASSERT_LE(tok.position(), input.size());
            last = tok.position();
            if (ev.kind == XmlEventKind::EndOfDocument) break;
            // Turns an endless loop into a failure: a 10-byte input may give 13 events before the
            // end, and the 14th fails.
            ASSERT_LT(++events, input.size() + 4) << "no progress";
            if (ev.kind == XmlEventKind::StartTag || ev.kind == XmlEventKind::EmptyTag) {
                // The attributes are walked before the next call to next(), while the event it
                // returned is still current.
                XmlAttributeIterator attrs(ev.body);
                std::string_view n, v;
                int guard = 0;
                while (attrs.next(n, v)) ASSERT_LT(++guard, 10000);
            }
        }
    }
}

TEST(GuideFuzz, ReaderSurvivesMutatedGuides) {
    test::TempDir dir;
    const auto db = dir.path() / test::kGuideDbName;
    const auto file = dir.path() / "g.xml";
    // The live row carries c1, the channel id of the built seed, so programmes that survive the
    // edits have a channel to belong to.
    test::make_catalog(db, {{1, "Un et Deux", "c1", "", ""}});
    std::mt19937 rng(7);
    const auto corpus = seeds();
    constexpr std::size_t kRunsPerSeed = 6;
    for (std::size_t runs = 0; runs < kRunsPerSeed * corpus.size(); ++runs) {
        std::string input = mutate(corpus[runs % corpus.size()], rng);
        // About one run in four. The cut is at the plain text's length, so a stream longer than
        // its input loses its end and a shorter one stays whole.
        if (rng() % 4 == 0) input = test::gzip_member(input).substr(0, input.size());  // cut gzip streams too
        test::write_bytes(file, input);
        auto r = parse_epg_file_blocking(nullptr, file, db, input.size(), XmltvReadOptions{test::kNow});
        // Damaged input may succeed or fail; a failure has to say why.
        if (!r.ok()) {
            ASSERT_FALSE(r.error().empty());
        }
        // One database serves all the runs, so this is checked after each of them, whether the
        // read succeeded or not.
        ASSERT_EQ(test::sql_value(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'epg_programs_staging'"), "0");
    }
}

}  // namespace
}  // namespace zoq::guide
