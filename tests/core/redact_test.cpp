// The message sanitiser and the URL redactor on tables of texts, including the
// Unicode cases that an ASCII-only regex engine would get wrong.
#include <gtest/gtest.h>

#include <string>

#include "core/redact.hpp"

namespace zoq::core {
namespace {

struct Case {
    const char* input;
    const char* expected;
};

TEST(SanitizeErrorMessage, ReplacesFolderPartsAndKeepsTheFileName) {
    const Case cases[] = {
        {"Failed to read C:\\Users\\Jean\\AppData\\Roaming\\app.zoqplayer.desktop\\iptv_data.json: "
         "access denied",
         "Failed to read [\u2026]/iptv_data.json: access denied"},
        {"iptv_data.json not found", "iptv_data.json not found"},
        {"open /home/jean/zoqplayer_1.db failed", "open [\u2026]/zoqplayer_1.db failed"},
        {"open /tmp/x.db failed", "open /tmp/x.db failed"},
        {"bad https://host.example/a/b/file.m3u", "bad https:/[\u2026]/file.m3u"},
        {"/a/b/one.db and /c/d/e/two.db", "[\u2026]/one.db and [\u2026]/two.db"},
        // Unicode white space ends a folder name, so no two-folder path here.
        {"/home/jean\u00a0x/y.db", "/home/jean\u00a0x/y.db"},
        {"/home/jean\u2003x/y.db", "/home/jean\u2003x/y.db"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_error_message(c.input), c.expected) << c.input;
}

TEST(RedactUrlCredentials, MasksEveryCredentialShape) {
    const Case cases[] = {
        // Stream-kind path segments, any letter case.
        {"http://host.tv:8080/live/John/Secret/1234.ts", "http://host.tv:8080/live/***/***/1234.ts"},
        {"http://host.tv/LIVE/John/Secret/1234.ts", "http://host.tv/LIVE/***/***/1234.ts"},
        {"http://host.tv/series/John/Secret/77.mkv", "http://host.tv/series/***/***/77.mkv"},
        // Stream URLs without a kind segment, with and without a port.
        {"http://host.tv:8080/John/Secret/1234.mkv", "http://host.tv:8080/***/***/1234.mkv"},
        {"http://host.tv/John/Secret/1234.ts", "http://host.tv/***/***/1234.ts"},
        {"see http://host.tv/John/Secret/1234.ts now", "see http://host.tv/***/***/1234.ts now"},
        {"http://host.tv/John/Secret/1234/", "http://host.tv/***/***/1234/"},
        {"http://host.tv/John/Secret/1234.", "http://host.tv/***/***/1234."},
        // A lone digit as first segment is left alone.
        {"http://host.tv/5/Secret/1234.ts", "http://host.tv/5/Secret/1234.ts"},
        // A word character right after the id: no boundary, no match.
        {"http://h.tv:8080/u/p/123abc", "http://h.tv:8080/u/p/123abc"},
        {"http://h.tv:8080/u/p/123.ts?x=1", "http://h.tv:8080/***/***/123.ts?x=1"},
        // User information.
        {"ftp://user:pw@host/x", "ftp://***:***@host/x"},
        {"http://user@host/x", "http://***@host/x"},
        {"http://user:pw@host.tv/live/u/p/1.ts", "http://***:***@host.tv/live/***/***/1.ts"},
        // Query values.
        {"http://panel.tv/player_api.php?username=John&password=Secret&action=get_live_streams",
         "http://panel.tv/player_api.php?username=***&password=***&action=get_live_streams"},
        {"http://panel.tv/p.php?USERNAME=John&Password=Secret",
         "http://panel.tv/p.php?USERNAME=***&Password=***"},
        {"http://x.tv/a?token=abc#frag&key=\"q\"", "http://x.tv/a?token=***&key=***"},
        // Percent-encoded copies.
        {"u=http%3A%2F%2Fhost%2Flive%2FJohn%2FSecret%2F1.ts",
         "u=http%3A%2F%2Fhost%2Flive%2F***%2F***%2F1.ts"},
        {"next=%3Fusername%3DJohn%26password%3DSecret%26action%3Dx",
         "next=%3Fusername%3D***%26password%3D***%26action%3Dx"},
        {"password%3Dabc%2541 rest", "password%3D*** rest"},
        // JSON members, escapes included.
        {R"({"username": "jo", "password": "a\"b", "x":1})",
         R"({"username": "***", "password": "***", "x":1})"},
        // Nothing to mask.
        {"Nothing to see here: 42 items", "Nothing to see here: 42 items"},
        {"http://host.tv/logo.png", "http://host.tv/logo.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url_credentials(c.input), c.expected) << c.input;
}

TEST(RedactUrlCredentials, DigitsSpacesAndBoundariesAreUnicode) {
    const Case cases[] = {
        // Arabic-Indic digits are decimal digits.
        {"http://h.tv:8080/u/p/\u0661\u0662\u0663", "http://h.tv:8080/***/***/\u0661\u0662\u0663"},
        // A letter outside ASCII after the id is a word character: no boundary.
        {"http://h.tv:8080/u/p/123\u00e9", "http://h.tv:8080/u/p/123\u00e9"},
        // A no-break space ends a segment.
        {"http://h.tv/live/u\u00a0x/p/1.ts", "http://h.tv/live/u\u00a0x/p/1.ts"},
        // The character after the boundary stays available to the next match.
        {"://a:1/u/p/2://b:3/v/q/4", "://a:1/***/***/2://b:3/***/***/4"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url_credentials(c.input), c.expected) << c.input;
}

// Guide addresses as the sync logs them and as error texts quote them: a
// secret query value runs to the next "&" or the end of the address, and
// the user part ends at the last "@" ahead of the host, whatever they hold.
TEST(RedactUrlCredentials, MasksQueryValuesAndUserPartsWhateverTheyHold) {
    const std::string g = "http://guide.test/xmltv.php";
    const struct {
        std::string input, expected;
    } cases[] = {
        // Query values holding white space, "#", "@" or quotes.
        {g + "?username=jean&password=s3c ret", g + "?username=***&password=***"},
        {g + "?password=s3c\tret&type=xml", g + "?password=***&type=xml"},
        {g + "?password=s3c#ret", g + "?password=***"},
        {g + "?password=s3c@ret", g + "?password=***"},  // no user part: the host stays
        {g + "?password=s3c\"ret", g + "?password=***"},
        {g + "?password=s3c'ret", g + "?password=***"},
        {g + "?type=xml&TOKEN=s3c ret#x@y", g + "?type=xml&TOKEN=***"},
        {g + "?api_key=s3cret&id=1", g + "?api_key=***&id=1"},
        {g + "?API_KEY=s3c ret", g + "?API_KEY=***"},
        // User parts holding white space, "@", "/" or "#".
        {"http://jean:s3c ret@guide.test/epg.xml", "http://***:***@guide.test/epg.xml"},
        {"http://je an@guide.test/x", "http://***@guide.test/x"},
        {"http://jean:s3c@ret@guide.test/x?password=s3c@ret", "http://***:***@guide.test/x?password=***"},
        {"https://jean:a/b@c#d@guide.test:8443/epg.xml.gz", "https://***:***@guide.test:8443/epg.xml.gz"},
        {"http://jean@guide.test/x?mail=a@b", "http://***@guide.test/x?mail=a@b"},
        {"http://u:p@guide.test/xmltv.php?username=jean&password=s", "http://***:***@guide.test/xmltv.php?username=***&password=***"},
        // An "@" in the query of an address without user part is no user part.
        {g + "?mail=a@b", g + "?mail=a@b"},
        {"http://guide.test/epg.xml", "http://guide.test/epg.xml"},
        // Inside a longer text: a secret value masks the rest of the text.
        {"see http://u:p@h/x and pa ss@y", "see http://***:***@h/x and pa ss@y"},
        {"EPG download failed: " + g + "?password=s3c ret: refused", "EPG download failed: " + g + "?password=***"},
        {"to https://h/a?key=k1 and https://j:s3c ret@h2/b", "to https://h/a?key=***"},
        {"moved to https://j:s3c ret@h2/b?id=1 for", "moved to https://***:***@h2/b?id=1 for"},
        // Percent-encoded copies.
        {"next=%3Fapi_key%3Ds3cret%26id%3D1", "next=%3Fapi_key%3D***%26id%3D1"},
    };
    for (const auto& c : cases) {
        const std::string out = redact_url_credentials(c.input);
        EXPECT_EQ(out, c.expected) << c.input;
        for (const char* secret : {"s3c", "ret", "jean"}) {
            if (c.expected.find(secret) == std::string::npos) {
                EXPECT_EQ(out.find(secret), std::string::npos) << out;
            }
        }
    }
}

}  // namespace
}  // namespace zoq::core
