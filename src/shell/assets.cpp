/*
 * Finds the stored file that answers a request path, unpacks it and names its content type. serve
 * cleans the path and tries up to four keys through AssetTable::lookup, which scans the entries
 * and runs decompress on the match. The unpacked bytes then go to content_type_for, which puts
 * their signature before the path's extension. Nothing is cached, so each hit is decompressed
 * again and the caller owns the strings it gets.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "util/text.hpp"

namespace quorvel::shell {
namespace {

struct DecoderFree {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// One complete Brotli stream, and nothing after it; nothing otherwise.
std::optional<std::string> decompress(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) {
        return std::nullopt;
    }
    std::string out;
    std::size_t avail_in = size;
    const std::uint8_t* next_in = data;
    std::size_t produced = 0;
    // A first guess at the unpacked size, doubled whenever the decoder runs out of room: a
    // 100-byte stream starts with 656 bytes, then gets 1312. The added 256 keeps the buffer from
    // starting empty, which doubling could not grow.
    out.resize(size * 4 + 256);
    for (;;) {
        // Worked out again on every pass, because resize may have moved the buffer. The decoder
        // lowers avail_out as it writes, so 56 left of 656 means 600 bytes produced.
        std::size_t avail_out = out.size() - produced;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced = out.size() - avail_out;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            if (avail_in != 0) {
                return std::nullopt;  // bytes after the end of the stream
            }
            out.resize(produced);
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        // An error, or a stream cut short (more input needed, none left).
        return std::nullopt;
    }
}

// substr stops at the end of s, so an s shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The length test comes first because the unsigned subtraction would wrap for an s shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Replaces every maximal invalid UTF-8 subpart with U+FFFD.
std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t need = 0;
        // The range of the second byte, narrowed below for four lead bytes: E0 from A0 and F0 from
        // 90 shut out overlong forms, ED up to 9F shuts out surrogates, and F4 up to 8F ends at
        // U+10FFFF.
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) {
                lo = 0xA0;
            } else if (c == 0xED) {
                hi = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) {
                lo = 0x90;
            } else if (c == 0xF4) {
                hi = 0x8F;
            }
        } else {
            // Stray continuation bytes, C0, C1 and F5..FF cannot start a sequence, so each becomes
            // its own U+FFFD.
            out += kReplacement;
            ++i;
            continue;
        }
        // The second byte has its own range; later ones are plain 80..BF.
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < in.size()) {
            const unsigned char b = byte(j);
            const bool fits = got == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!fits) {
                break;
            }
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(in.substr(i, j - i));
        } else {
            out += kReplacement;
        }
        // j stands on the first byte that did not fit, which is read again as a new start: E2 82
        // 41 gives one U+FFFD, then "A". j is at least i + 1, so the loop always advances.
        i = j;
    }
    return out;
}

// Looks for the dot in the last path segment only: "a/B.PNG" gives "png", while "v1.2/readme"
// gives an empty string.
std::string lower_extension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext;
}

// The type named by the data's own signature, or empty.
std::string_view sniff(std::string_view d) {
    using namespace std::string_view_literals;
    // The sv suffix keeps each literal's full length; a signature holding zero bytes would
    // otherwise be cut at the first one.
    if (starts_with(d, "\x89PNG\r\n\x1A\n"sv)) {
        return "image/png";
    }
    if (starts_with(d, "\xFF\xD8\xFF"sv)) {
        return "image/jpeg";
    }
    if (starts_with(d, "GIF87a"sv) || starts_with(d, "GIF89a"sv)) {
        return "image/gif";
    }
    // The form name sits at offset 8, after "RIFF" and a four-byte size, so 12 bytes must be
    // present.
    if (d.size() >= 12 && starts_with(d, "RIFF"sv)) {
        const std::string_view form = d.substr(8, 4);
        if (form == "WEBP") {
            return "image/webp";
        }
        if (form == "WAVE") {
            return "audio/wav";
        }
        if (form == "AVI ") {
            return "video/x-msvideo";
        }
    }
    if (starts_with(d, "\x00\x00\x01\x00"sv)) {
        return "image/x-icon";
    }
    if (starts_with(d, "wOFF"sv)) {
        return "font/woff";
    }
    if (starts_with(d, "wOF2"sv)) {
        return "font/woff2";
    }
    if (starts_with(d, "\x00\x01\x00\x00\x00"sv)) {
        return "font/ttf";
    }
    if (starts_with(d, "OTTO"sv)) {
        return "font/otf";
    }
    if (starts_with(d, "%PDF-"sv)) {
        return "application/pdf";
    }
    if (starts_with(d, "ID3"sv) || starts_with(d, "\xFF\xFB"sv) || starts_with(d, "\xFF\xF3"sv) ||
        starts_with(d, "\xFF\xF2"sv)) {
        return "audio/mpeg";
    }
    if (starts_with(d, "OggS"sv)) {
        return "audio/ogg";
    }
    if (starts_with(d, "fLaC"sv)) {
        return "audio/flac";
    }
    // "ftyp" follows a four-byte box length, hence the offset of 4; the brand after it is not
    // looked at.
    if (d.size() >= 12 && d.substr(4, 4) == "ftyp") {
        return "video/mp4";
    }
    if (starts_with(d, "\x1A\x45\xDF\xA3"sv)) {
        return "video/webm";
    }
    // The literal is split so that the "a" is not read as a further hex digit of the \x00 escape.
    if (starts_with(d, "\x00" "asm"sv)) {
        return "application/wasm";
    }
    return {};
}

}  // namespace

// The first entry with the key decides: if its data fails, a later duplicate is not tried. A null
// pointer with a nonzero size is refused before the decoder could read from it.
std::optional<std::string> AssetTable::lookup(std::string_view key) const {
    for (const AssetEntry& e : entries_) {
        if (e.key == key) {
            if (e.data == nullptr && e.size != 0) {
                return std::nullopt;
            }
            return decompress(e.data, e.size);
        }
    }
    return std::nullopt;
}

// Escapes are gathered as raw bytes and checked as UTF-8 only at the end, since one character may
// span several: "%C3%A9" is a single character. An incomplete or non-hex escape such as "%4" or
// "%zz" stays as written.
std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = text::hex_digit_value(text[i + 1]);
            const int lo = text::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    return utf8_lossy(bytes);
}

// PNG bytes requested as "a.js" are typed image/png. Text formats have no signature in sniff, so
// they depend on the extension.
std::string content_type_for(std::string_view requested_path, std::string_view bytes) {
    if (const std::string_view sniffed = sniff(bytes); !sniffed.empty()) {
        return std::string(sniffed);
    }
    const std::string ext = lower_extension(requested_path);
    if (ext == "html" || ext == "htm") {
        return "text/html";
    }
    if (ext == "js" || ext == "mjs") {
        return "text/javascript";
    }
    if (ext == "css") {
        return "text/css";
    }
    if (ext == "svg") {
        return "image/svg+xml";
    }
    if (ext == "json" || ext == "map") {
        return "application/json";
    }
    if (ext == "txt") {
        return "text/plain";
    }
    if (ext == "png") {
        return "image/png";
    }
    if (ext == "jpg" || ext == "jpeg") {
        return "image/jpeg";
    }
    if (ext == "gif") {
        return "image/gif";
    }
    if (ext == "webp") {
        return "image/webp";
    }
    if (ext == "ico") {
        return "image/x-icon";
    }
    if (ext == "woff") {
        return "font/woff";
    }
    if (ext == "woff2") {
        return "font/woff2";
    }
    if (ext == "wasm") {
        return "application/wasm";
    }
    return "text/html";
}

std::optional<ServedAsset> serve(const AssetTable& table, std::string_view request_path) {
    std::string_view raw = request_path;
    // Dropped before decoding, so an encoded "%2F" at the end stays part of the path. "/docs/"
    // becomes "docs" and tries "/docs", "/docs.html", "/docs/index.html", then "/index.html".
    if (ends_with(raw, "/")) {
        raw.remove_suffix(1);
    }
    std::string path = percent_decode_lossy(raw);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    const std::string key = "/" + path;
    const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const std::string& candidate : candidates) {
        // An entry that fails to decompress looks the same as a missing one here, so the next
        // candidate is tried.
        if (std::optional<std::string> bytes = table.lookup(candidate)) {
            ServedAsset served;
            served.key = candidate;
            // Must run before the bytes are moved out below. It gets the requested path, not the
            // matched key: "about" answered by "/about.html" has no extension and ends at the HTML
            // default.
            served.content_type = content_type_for(path, *bytes);
            served.bytes = std::move(*bytes);
            return served;
        }
    }
    return std::nullopt;
}

}  // namespace quorvel::shell
