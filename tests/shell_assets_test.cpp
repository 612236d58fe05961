/*
 * These tests check how embedded files are looked up by key, chosen for a request path and given a
 * content type. A builder assembles small tables of Brotli streams, good and deliberately
 * malformed, and the lookup and serving tests run against those, while the first two tests run
 * against the assets built into the binary and compare them with the source tree. Lookup is strict
 * and reports a stream it cannot decode as missing; serving adds the tolerance on top, decoding
 * the path and falling back step by step to the main page. Percent decoding and content typing are
 * also tested alone, from tables of inputs and results.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/brotli_stored.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::shell::AssetEntry;
using quorvel::shell::AssetTable;
using quorvel::shell::content_type_for;
using quorvel::shell::embedded_assets;
using quorvel::shell::percent_decode_lossy;
using quorvel::shell::serve;
using quorvel::test::brotli_stored;

// Binary mode keeps line endings as they are on disk, which a byte-for-byte comparison needs. A
// file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file below `root`, keyed as the build keys them.
std::map<std::string, fs::path> files_below(const fs::path& root, const std::string& prefix) {
    std::map<std::string, fs::path> out;
    // The iterator also yields directories, hence the filter inside. It throws when `root` does
    // not exist, which fails the calling test.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            // With root "ui" and an empty prefix, "ui/src/a.html" gets the key "/src/a.html"; with
            // the prefix "/test" it would be "/test/src/a.html". generic_string() gives forward
            // slashes on every platform, so the keys compare equal everywhere.
            out[prefix + "/" + fs::relative(entry.path(), root).generic_string()] = entry.path();
        }
    }
    return out;
}

// An asset table built in the test; entries keep their bytes alive.
class TableBuilder {
public:
    // Wraps the content in a valid Brotli stream, so a later lookup should give back exactly these
    // bytes.
    TableBuilder& add(std::string key, std::string_view content) {
        return raw(std::move(key), brotli_stored(content));
    }
    // Stores the bytes unchanged, which lets a test plant a stream that does not decode.
    TableBuilder& raw(std::string key, std::vector<std::uint8_t> data) {
        keys_.push_back(std::move(key));
        data_.push_back(std::move(data));
        // The entry is built from the stored copies, so both have to be pushed first. It keeps a
        // raw pointer into the bytes; a deque does not move its existing elements when it grows at
        // the end, so earlier entries stay valid as more are added.
        entries_.push_back(AssetEntry{keys_.back(), data_.back().data(), data_.back().size()});
        return *this;
    }
    // The entries point at memory owned by the builder, so keep the builder alive for as long as
    // the table is used.
    AssetTable table() const { return AssetTable(entries_); }

private:
    std::deque<std::string> keys_;
    std::deque<std::vector<std::uint8_t>> data_;
    std::vector<AssetEntry> entries_;
};

// The eight bytes of the PNG signature followed by text that is no picture: recognising it as PNG
// can rest on the signature alone.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of a picture";

TEST(EmbeddedAssets, HoldExactlyTheFrontEndFilesByteForByte) {
    std::map<std::string, fs::path> expected = files_below(fs::path(QUORVEL_SOURCE_DIR) / "ui", "");
    // Without this check an empty front-end directory would leave almost nothing to compare below.
    ASSERT_TRUE(expected.count("/index.html")) << "the front end has no index.html";

    const auto entries = embedded_assets();
    bool has_test_pages = false;
    for (const AssetEntry& e : entries) {
        // Whether the test pages were embedded is read from the keys themselves, so the same test
        // fits builds with and without them.
        has_test_pages = has_test_pages || e.key.starts_with("/test/");
    }
    // Test builds also embed the test pages, all of them under "/test".
    if (has_test_pages) {
        // merge() moves over the entries whose keys are not yet in `expected`; on a clash the
        // front-end file would stay.
        expected.merge(files_below(fs::path(QUORVEL_SOURCE_DIR) / "tests" / "pages", "/test"));
    }

    // The two generated entries, from the build settings: the main page's
    // web fonts and the privacy policy's address.
    ASSERT_EQ(entries.size(), expected.size() + 2);
    // The count above together with a successful lookup of each expected key and of the two
    // generated ones leaves no room for a stray entry.
    const AssetTable table(entries);
    const std::optional<std::string> fonts = table.lookup("/assets/fonts.css");
    ASSERT_TRUE(fonts.has_value());
    EXPECT_TRUE(fonts->starts_with("@import url(\"")) << *fonts;
    EXPECT_NE(fonts->find("family=DM+Sans"), std::string::npos) << *fonts;
    const std::optional<std::string> links = table.lookup("/assets/links.js");
    ASSERT_TRUE(links.has_value());
    EXPECT_TRUE(links->starts_with("export const PRIVACY_POLICY_URL = \"https://")) << *links;
    for (const auto& [key, path] : expected) {
        const std::optional<std::string> bytes = table.lookup(key);
        ASSERT_TRUE(bytes.has_value()) << key;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole files; the key and
        // path are enough to find it.
        EXPECT_TRUE(*bytes == read_file(path)) << key << " differs from " << path;
    }
}

TEST(EmbeddedAssets, ServeTheMainPageForTheRoot) {
    // The real table is used here, so this also shows that the built-in index page decodes.
    const AssetTable table(embedded_assets());
    const auto served = serve(table, "/");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->content_type, "text/html");
    EXPECT_EQ(served->bytes, read_file(fs::path(QUORVEL_SOURCE_DIR) / "ui" / "index.html"));
}

TEST(AssetTable, LooksUpByExactKeyAndTreatsBadStreamsAsMissing) {
    // Two near misses of a valid stream: one lacks its last byte, the other has one byte too many
    // after its end. Both must count as missing, so decoding has to end exactly where the data
    // does.
    std::vector<std::uint8_t> truncated = brotli_stored("cut short");
    truncated.pop_back();
    std::vector<std::uint8_t> trailing = brotli_stored("then junk");
    trailing.push_back(0x42);
    // A length that does not fit in 16 bits. Every seventh byte is varied ('a' at 0, 'h' at 7, 'o'
    // at 14, 'v' at 21, 'c' at 28), so a piece lost or put in the wrong place would show.
    std::string big(200000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 7) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    TableBuilder b;
    b.add("/a.txt", "alpha")
        .add("/empty.txt", "")
        .add("/big.bin", big)
        .raw("/garbage", {0xFF, 0xFF, 0xFF, 0xFF})
        .raw("/nothing", {})
        .raw("/truncated", truncated)
        .raw("/trailing", trailing);
    const AssetTable table = b.table();

    EXPECT_EQ(table.lookup("/a.txt"), "alpha");
    // An empty file is present with empty contents. That differs from "/nothing" below, whose zero
    // bytes are not a stream and so give nullopt.
    EXPECT_EQ(table.lookup("/empty.txt"), "");
    EXPECT_TRUE(table.lookup("/big.bin") == big);
    // Case, the leading slash and a trailing slash all count in a lookup. The forgiving treatment
    // of such paths belongs to serve().
    EXPECT_EQ(table.lookup("/A.txt"), std::nullopt);
    EXPECT_EQ(table.lookup("a.txt"), std::nullopt);
    EXPECT_EQ(table.lookup("/a.txt/"), std::nullopt);
    for (const char* key : {"/garbage", "/nothing", "/truncated", "/trailing"}) {
        EXPECT_EQ(table.lookup(key), std::nullopt) << key;
    }
}

// One request and the asset that should answer it. `type` is read only when `key` is set.
struct ServeCase {
    const char* request;
    const char* key;  // nullptr: the request fails
    const char* type;
};

class Serving : public testing::TestWithParam<ServeCase> {
protected:
    static AssetTable table() {
        // Built once on first use and kept until the process ends, so no table handed to a test
        // can outlive the bytes it points to.
        static const TableBuilder* builder = [] {
            auto* b = new TableBuilder;
            b->add("/index.html", "<main>")
                .add("/src/fixup.html", "<fixup>")
                .add("/docs/index.html", "<docs>")
                .add("/assets/app.js", "js")
                .add("/assets/style.css", "css")
                .add("/assets/logo.png", kPng)
                .add("/assets/picture", kPng)
                .add("/assets/\xE2\x82\xAC.js", "euro")
                .add("/assets/\xEF\xBF\xBD.js", "replacement")
                .add("/assets/a b.css", "spaced")
                // A corrupt entry counts as missing: its ".html" sibling answers.
                .raw("/src/broken", {0xFF, 0x00, 0xFF})
                .add("/src/broken.html", "<broken>");
            return b;
        }();
        return builder->table();
    }
};

TEST_P(Serving, ResolvesTheRequestPath) {
    const ServeCase& c = GetParam();
    const auto served = serve(table(), c.request);
    if (c.key == nullptr) {
        EXPECT_FALSE(served.has_value());
        // Leaves before the checks below, which dereference the result and the expected strings.
        return;
    }
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    // The expected bytes come from a strict lookup of the expected key, so a row need not repeat
    // the contents.
    EXPECT_EQ(served->bytes, table().lookup(c.key));
}

// The rows trace the fallbacks: the exact key, the path with ".html" ("/src/fixup" gives
// "/src/fixup.html"), the directory's index ("/docs" gives "/docs/index.html") and last the main
// page. "/src%2Ffixup" shows that decoding comes before the lookup, since the decoded slash takes
// part in the key.
INSTANTIATE_TEST_SUITE_P(
    Paths, Serving,
    testing::Values(ServeCase{"/", "/index.html", "text/html"}, ServeCase{"", "/index.html", "text/html"},
                    ServeCase{"/index.html", "/index.html", "text/html"},
                    ServeCase{"index.html", "/index.html", "text/html"},
                    ServeCase{"/src/fixup.html", "/src/fixup.html", "text/html"},
                    ServeCase{"/src/fixup", "/src/fixup.html", "text/html"},
                    ServeCase{"/src/fixup/", "/src/fixup.html", "text/html"},
                    ServeCase{"/src%2Ffixup", "/src/fixup.html", "text/html"},
                    ServeCase{"/src%2ffixup.html", "/src/fixup.html", "text/html"},
                    ServeCase{"/docs", "/docs/index.html", "text/html"},
                    ServeCase{"/docs/", "/docs/index.html", "text/html"},
                    // Only one trailing slash is dropped.
                    ServeCase{"/src/fixup//", "/index.html", "text/html"},
                    // A path that names no file is served the main page.
                    ServeCase{"/no/such/page", "/index.html", "text/html"},
                    ServeCase{"/SRC/FIXUP", "/index.html", "text/html"},
                    ServeCase{"/assets/app.js", "/assets/app.js", "text/javascript"},
                    ServeCase{"/assets/style.css", "/assets/style.css", "text/css"},
                    ServeCase{"/assets/a%20b.css", "/assets/a b.css", "text/css"},
                    ServeCase{"/assets/%E2%82%AC.js", "/assets/\xE2\x82\xAC.js", "text/javascript"},
                    // Invalid UTF-8 after decoding becomes U+FFFD.
                    ServeCase{"/assets/%FF.js", "/assets/\xEF\xBF\xBD.js", "text/javascript"},
                    // The data's signature wins over the path.
                    ServeCase{"/assets/logo.png", "/assets/logo.png", "image/png"},
                    ServeCase{"/assets/picture", "/assets/picture", "image/png"},
                    ServeCase{"/src/broken", "/src/broken.html", "text/html"}));

// The parameterised tests are registered as "Paths/Serving", so this plain test can share the name
// without sharing the fixture.
TEST(Serving, FailsWhenNothingAnswers) {
    EXPECT_FALSE(serve(AssetTable({}), "/").has_value());
    EXPECT_FALSE(serve(AssetTable({}), "/src/fixup").has_value());

    TableBuilder only_corrupt;
    // With the index page undecodable the last fallback is gone too, so "/" and "/missing" both
    // fail. "/app.js" still answers: a bad entry affects only requests that depend on it.
    only_corrupt.raw("/index.html", {0x01, 0x02, 0x03}).add("/app.js", "js");
    EXPECT_FALSE(serve(only_corrupt.table(), "/").has_value());
    EXPECT_FALSE(serve(only_corrupt.table(), "/missing").has_value());
    EXPECT_TRUE(serve(only_corrupt.table(), "/app.js").has_value());
}

TEST(PercentDecode, DecodesAndReplacesInvalidUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    // One U+FFFD stands for each longest piece that could have begun a valid character. "%E2%82x"
    // gives one, since E2 82 is a good start cut off by "x"; "%C0%AF" gives two, since C0 can
    // begin nothing. In "%C3%28" the byte 28 is a valid "(" and survives. In "%%41" the first "%"
    // is followed by "%4", no hex pair, so it stays and "%41" becomes "A".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain/path.html", "plain/path.html"},
        {"a%20b", "a b"},
        {"src%2Ffixup", "src/fixup"},
        {"%41%62", "Ab"},
        // Not an escape: kept as it is.
        {"%", "%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"%E2%82%AC", "\xE2\x82\xAC"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%FF", fffd},
        {"a%C3", "a" + fffd},
        {"%C3%28", fffd + "("},
        {"%E2%82x", fffd + "x"},
        {"%C0%AF", fffd + fffd},  // overlong
        {"%ED%A0%80", fffd + fffd + fffd},  // a surrogate
        {"%F4%90%80%80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xFF", fffd},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(percent_decode_lossy(in), out) << in;
    }
}

TEST(ContentType, SignatureFirstThenTheRequestedExtension) {
    using namespace std::string_literals;
    // The `s` suffix keeps data with zero bytes whole: as a plain C string the WEBP row would end
    // after "RIFF\x10". Both RIFF rows begin alike and differ only from offset 8, "WEBP" or
    // "WAVE". The MP4 literal is split because "f" is a hex digit and would be read as part of
    // "\x18". In "v1.2/page" the dot is in a directory name, so there is no extension to go by.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        // path, data, type
        {"x.js", kPng, "image/png"},
        {"photo", "\xFF\xD8\xFF\xE0rest"s, "image/jpeg"},
        {"anim.css", "GIF89a..."s, "image/gif"},
        {"a", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"a", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wav"},
        {"favicon.ico", "\0\0\1\0\1\0"s, "image/x-icon"},
        {"f", "wOFF...."s, "font/woff"},
        {"f", "wOF2...."s, "font/woff2"},
        {"doc", "%PDF-1.7"s, "application/pdf"},
        {"s", "ID3\x04...."s, "audio/mpeg"},
        {"s", "OggS\0..."s, "audio/ogg"},
        {"v", "\0\0\0\x18" "ftypmp42...."s, "video/mp4"},
        {"v", "\x1A\x45\xDF\xA3...."s, "video/webm"},
        {"index.html", "<!doctype html>", "text/html"},
        {"INDEX.HTML", "<!doctype html>", "text/html"},
        {"assets/main.js", "export {}", "text/javascript"},
        {"assets/style.css", "body{}", "text/css"},
        {"icons/icon.svg", "<svg/>", "image/svg+xml"},
        {"data.json", "{}", "application/json"},
        // A known extension without its signature is typed by the extension.
        {"broken.png", "not a png", "image/png"},
        // No known extension: HTML.
        {"src/fixup", "<p>", "text/html"},
        {"notes.xyz", "text", "text/html"},
        {"v1.2/page", "<p>", "text/html"},
        {"", "", "text/html"},
    };
    for (const auto& [path, data, type] : cases) {
        EXPECT_EQ(content_type_for(path, data), type) << path;
    }
}

}  // namespace
