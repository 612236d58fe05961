// Build tool: writes a C++ source holding the front-end files as Brotli
// streams, the default window icon as raw RGBA and the page transport script.
//
//   embed_assets OUT.cpp --icon ICON.png --transport TRANSPORT.js
//                [--fonts-url URL] [--privacy-url URL] [--root DIR [--prefix /test]]...
//
// A flag's value may also follow it after "=" ("--privacy-url=URL"), which
// is how an empty value survives the build system's argument lists.
// Every regular file below each root becomes an entry keyed "/" + its path
// below the root (with the root's prefix in front); entries are sorted by key.
// Two entries are generated whatever the build settings hold, since the main
// page loads both: "/assets/fonts.css" imports the main page's web fonts
// from the --fonts-url style sheet service (an empty style sheet without
// one), and "/assets/links.js" exports the --privacy-url address (an empty
// text without one).
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The families, weights and display rule the main page uses.
constexpr const char* kFontFamilies =
    "?family=DM+Sans:wght@400;500;600;700&family=Space+Grotesk:wght@500;600;700"
    "&family=JetBrains+Mono:wght@400;500;600;700&family=Courier+Prime:wght@400;700&display=swap";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "embed_assets: cannot read %s\n", p.c_str());
        std::exit(1);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string compress(const std::string& data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) {
        size = data.size() + 1024;
    }
    std::string out(size, '\0');
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                              reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
        std::fprintf(stderr, "embed_assets: compression failed\n");
        std::exit(1);
    }
    out.resize(size);
    return out;
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
    out << "alignas(16) const std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) {
            out << "\n";
        }
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
    if (bytes.empty()) {
        out << "0";
    }
    out << "\n};\n";
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string icon_rgba(const fs::path& png) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (pixbuf == nullptr) {
        std::fprintf(stderr, "embed_assets: %s: %s\n", png.c_str(), error != nullptr ? error->message : "?");
        std::exit(1);
    }
    const int w = gdk_pixbuf_get_width(pixbuf);
    const int h = gdk_pixbuf_get_height(pixbuf);
    if (w != 32 || h != 32 || gdk_pixbuf_get_n_channels(pixbuf) != 4 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        std::fprintf(stderr, "embed_assets: %s must be a 32x32 RGBA PNG\n", png.c_str());
        std::exit(1);
    }
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::string out;
    for (int y = 0; y < h; ++y) {
        out.append(reinterpret_cast<const char*>(pixels + y * stride), static_cast<std::size_t>(w) * 4);
    }
    g_object_unref(pixbuf);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: embed_assets OUT.cpp --icon PNG --transport JS --root DIR [--prefix P]...\n");
        return 2;
    }
    const fs::path out_path = argv[1];
    fs::path icon;
    fs::path transport;
    std::string fonts_url;
    std::string privacy_url;
    std::vector<std::pair<fs::path, std::string>> roots;
    for (int i = 2; i < argc; ++i) {
        std::string flag = argv[i];
        std::string value;
        if (const auto equals = flag.find('='); flag.starts_with("--") && equals != std::string::npos) {
            value = flag.substr(equals + 1);
            flag.resize(equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            std::fprintf(stderr, "embed_assets: %s has no value\n", flag.c_str());
            return 2;
        }
        if (flag == "--icon") {
            icon = value;
        } else if (flag == "--transport") {
            transport = value;
        } else if (flag == "--fonts-url") {
            fonts_url = value;
        } else if (flag == "--privacy-url") {
            privacy_url = value;
        } else if (flag == "--root") {
            roots.emplace_back(value, "");
        } else if (flag == "--prefix" && !roots.empty()) {
            roots.back().second = value;
        } else {
            std::fprintf(stderr, "embed_assets: unknown flag %s\n", flag.c_str());
            return 2;
        }
    }

    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& [root, prefix] : roots) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                files.emplace_back(prefix + "/" + fs::relative(entry.path(), root).generic_string(), entry.path());
            }
        }
    }
    // The generated entries: key and contents.
    std::vector<std::pair<std::string, std::string>> generated;
    if (fonts_url.empty()) {
        generated.emplace_back("/assets/fonts.css", "/* No web-font service in this build. */\n");
    } else {
        std::string css_url;
        for (char c : fonts_url + kFontFamilies) {
            if (c == '"' || c == '\\' || c == '\n') {
                css_url += '\\';
            }
            css_url += c;
        }
        generated.emplace_back("/assets/fonts.css", "@import url(\"" + css_url + "\");\n");
    }
    {
        std::string js_url;
        for (unsigned char c : privacy_url) {
            if (c == '"' || c == '\\' || c == '<' || c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                js_url += escaped;
            } else {
                js_url += static_cast<char>(c);
            }
        }
        generated.emplace_back("/assets/links.js", "export const PRIVACY_POLICY_URL = \"" + js_url + "\";\n");
    }
    std::vector<std::pair<std::string, std::string>> contents;
    for (const auto& [key, path] : files) {
        contents.emplace_back(key, read_file(path));
    }
    contents.insert(contents.end(), generated.begin(), generated.end());
    std::sort(contents.begin(), contents.end());
    for (std::size_t i = 1; i < contents.size(); ++i) {
        if (contents[i].first == contents[i - 1].first) {
            std::fprintf(stderr, "embed_assets: two entries for %s\n", contents[i].first.c_str());
            return 1;
        }
    }

    std::ostringstream out;
    out << "// Generated by embed_assets. Do not edit.\n"
           "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
           "#include \"shell/app_context.hpp\"\n#include \"shell/assets.hpp\"\n\n"
           "namespace quorvel::shell {\nnamespace {\n";
    for (std::size_t i = 0; i < contents.size(); ++i) {
        write_bytes(out, "asset_" + std::to_string(i), compress(contents[i].second));
    }
    write_bytes(out, "icon_rgba", icon.empty() ? std::string(32 * 32 * 4, '\0') : icon_rgba(icon));
    out << "const AssetEntry entries[] = {\n";
    for (std::size_t i = 0; i < contents.size(); ++i) {
        out << "    {" << cpp_string(contents[i].first) << ", asset_" << i << ", sizeof asset_" << i << "},\n";
    }
    if (contents.empty()) {
        out << "    {\"\", nullptr, 0},\n";
    }
    out << "};\n";
    const std::string script = transport.empty() ? std::string() : read_file(transport);
    out << "const char transport[] = " << cpp_string(script) << ";\n";
    out << "}  // namespace\n\n"
           "std::span<const AssetEntry> embedded_assets() { return std::span<const AssetEntry>(entries, "
        << contents.size() << "); }\n"
           "std::span<const std::uint8_t> default_window_icon() { return icon_rgba; }\n"
           "std::string_view transport_script() { return std::string_view(transport, sizeof transport - 1); }\n"
           "}  // namespace quorvel::shell\n";

    // Leave an unchanged file alone, so nothing that depends on it rebuilds.
    const std::string text = out.str();
    std::error_code ec;
    if (fs::exists(out_path, ec) && read_file(out_path) == text) {
        return 0;
    }
    std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
}
