// The application's identity and static configuration, fixed at build time,
// gathered once at start-up into the application context.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace quorvel::shell {

struct PackageInfo {
    std::string name = "quorvel";
    std::string version = "0.1.1";
    std::string authors = "you";
    std::string description = "A dictation app powered by Whisper";
    std::string program_name = "quorvel";
};

struct AppConfig {
    std::string product_name = "quorvel";
    std::string version = "0.1.1";
    std::string identifier = "com.quorvel.app";
    // The configured windows: the main window only.
    std::vector<platform::WindowSpec> windows;
};

// The default window icon: 32 x 32 RGBA, rows top to bottom.
inline constexpr int kIconSize = 32;
std::span<const std::uint8_t> default_window_icon();

struct ApplicationContext {
    AppConfig config;
    AssetTable assets;
    std::span<const std::uint8_t> icon_rgba;
    PackageInfo package;
    PermissionTable permissions;
    // Scripts added to every app page at document start, before its own.
    std::vector<std::string> global_scripts;
};

// The configured main window "main": index.html, 900 x 600, at least
// 700 x 500, its title text hidden.
platform::WindowSpec main_window_spec();

ApplicationContext build_app_context(std::span<const AssetEntry> assets);

// The page-side transport added at the start of every app page document:
// window.__QUORVEL_TRANSPORT__ over the web view's message handler "quorvel".
std::string_view transport_script();

}  // namespace quorvel::shell
