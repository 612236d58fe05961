// The front-end files, stored Brotli-compressed in the program and served
// to the web views by request path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::shell {

// One file: its key ("/" and its path below the front-end root) and one
// complete Brotli stream of its bytes.
struct AssetEntry {
    std::string_view key;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

class AssetTable {
public:
    explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

    // The decompressed bytes of the entry with exactly this key; nothing
    // when there is none or its data does not decompress.
    std::optional<std::string> lookup(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return entries_; }

private:
    std::span<const AssetEntry> entries_;
};

struct ServedAsset {
    std::string key;  // the entry that answered
    std::string bytes;
    std::string content_type;
};

// Serves a request path: one trailing "/" dropped, percent-decoded (invalid
// UTF-8 replaced), "" -> "index.html", one leading "/" dropped; then the key,
// key + ".html", key + "/index.html", "/index.html". Nothing when none exists.
std::optional<ServedAsset> serve(const AssetTable& table, std::string_view request_path);

// Percent-decoding as UTF-8; invalid sequences become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// From the data's own signature (images, fonts, media), else the requested
// path's extension: ".html" text/html, ".js" text/javascript, ".css"
// text/css; anything else is typed as HTML.
std::string content_type_for(std::string_view requested_path, std::string_view bytes);

// The table compiled into the program (generated at build time from ui/).
std::span<const AssetEntry> embedded_assets();

}  // namespace quorvel::shell
