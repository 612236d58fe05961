/*
 * Reduces the spellings of an X display to one, and decides at start-up whether this process may
 * use its data folder. A display name is taken apart from the outside in, protocol first, then
 * number and screen, then host, and a part that does not fit hands the whole name back unchanged.
 * The start-up decision rests on a claim on the lock file: a held folder ends in a message and
 * exit status 1, while a claim that fails lets the process run.
 */
#include "shell/one_copy.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace quorvel::shell {
namespace {

// The cast to unsigned char matters: tolower is undefined for a negative char, which bytes above
// 127 are where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// std::from_chars stops quietly at the first character it cannot read, so callers use this to make
// sure that the whole text is a number. Empty text is not one.
bool all_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// "127.a.b.c": any address of IPv4's loopback network.
bool ipv4_loopback(std::string_view host) {
    if (!host.starts_with("127.")) {
        return false;
    }
    int parts = 0;
    std::size_t start = 0;
    // The bound is <= so that a trailing dot still yields an empty last part, which all_digits
    // refuses: "127.0.0." fails here. After the last part `start` is size + 1, which ends the
    // loop.
    while (start <= host.size()) {
        std::size_t dot = host.find('.', start);
        if (dot == std::string_view::npos) {
            dot = host.size();
        }
        const std::string_view part = host.substr(start, dot - start);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (!all_digits(part) || ec != std::errc{} || end != part.data() + part.size() || value > 255) {
            return false;
        }
        ++parts;
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace

std::string normal_display_name(std::string_view display, std::string_view host_name) {
    const std::string as_given(display);
    std::string_view rest = display;
    std::string_view protocol;
    if (const std::size_t slash = rest.rfind('/'); slash != std::string_view::npos) {
        protocol = rest.substr(0, slash);
        rest = rest.substr(slash + 1);
    }
    // A socket path such as "/tmp/.X11-unix/X0" leaves "/tmp/.X11-unix" as its protocol and so
    // comes back unchanged.
    if (protocol != "" && protocol != "unix" && protocol != "tcp" && protocol != "inet" && protocol != "inet6") {
        return as_given;
    }
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return as_given;
    }
    std::string_view host = rest.substr(0, colon);
    std::string_view number = rest.substr(colon + 1);
    if (const std::size_t dot = number.find('.'); dot != std::string_view::npos) {
        if (!all_digits(number.substr(dot + 1))) {
            return as_given;
        }
        number = number.substr(0, dot);
    }
    unsigned long value = 0;
    // With the digits checked, the one error left to from_chars is a number too large for unsigned
    // long.
    if (!all_digits(number) ||
        std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc{}) {
        return as_given;
    }
    if (host.ends_with(':')) {
        // "host::n": DECnet, which Xlib no longer reaches.
        return as_given;
    }
    std::string name = lower(host);
    // An IPv6 host may stand in brackets: "[::1]:0" gives "::1" here, which then counts as local.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    // For example "tcp/LocalHost:010.2" has the name "localhost" and the value 10, and so becomes
    // ":10". An empty `host_name` matches nothing.
    const bool local = protocol == "unix" || name.empty() || name == "unix" || name == "localhost" ||
                       name == "::1" || ipv4_loopback(name) || (!host_name.empty() && name == lower(host_name));
    return (local ? std::string() : name) + ":" + std::to_string(value);
}

CopyElsewhere copy_elsewhere(std::string_view holder_display) {
    CopyElsewhere out;
    out.headline = holder_display.empty() ? "quorvel is already running on another display"
                                          : "quorvel is already running on display " + std::string(holder_display);
    out.detail =
        "Only one copy at a time can use your settings and history. To use quorvel on this display, quit it there "
        "first.";
    return out;
}

std::optional<int> keep_one_copy_per_data_folder(platform::RunningCopy& copy, const std::filesystem::path& data_dir,
                                                 bool automation) {
    if (automation) {
        return std::nullopt;
    }
    auto claimed = copy.claim_data_folder(data_dir / kDataFolderLockName);
    if (!claimed) {
        std::fprintf(stderr, "[quorvel] Cannot tell whether quorvel runs already with this data folder (%s); "
                             "starting anyway\n",
                     claimed.message().c_str());
        return std::nullopt;
    }
    // No value inside a successful claim means that the folder is now this copy's; a value is the
    // display of the copy holding it.
    if (!claimed.value()) {
        return std::nullopt;
    }
    // This process does not run: later starts on this display must find
    // the copy that does, or run, and never this one's message.
    copy.step_aside();
    const CopyElsewhere message = copy_elsewhere(*claimed.value());
    std::fprintf(stderr, "[quorvel] Not starting: %s. %s (data folder \"%s\")\n", message.headline.c_str(),
                 message.detail.c_str(), data_dir.string().c_str());
    std::fflush(stderr);
    copy.tell_user(message.headline, message.detail);
    return 1;
}

}  // namespace quorvel::shell
