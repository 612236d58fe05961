/*
 * Checks the values the application starts with: its main window, the context assembled from
 * built-in parts, and the default icon. The context test feeds embedded_assets() to
 * build_app_context and compares the result with the same functions the context draws on, partly
 * by address, to show that the data is shared and not copied. It also tries permissions per window
 * and checks the order of the start-up scripts. The icon test reads raw pixels, four bytes each,
 * row by row.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

using quorvel::shell::build_app_context;
using quorvel::shell::default_window_icon;
using quorvel::shell::embedded_assets;
using quorvel::shell::kIconSize;
using quorvel::shell::main_window_spec;
using quorvel::shell::transport_script;

TEST(MainWindow, IsConfiguredAsTheApplicationsOneWindow) {
    const auto spec = main_window_spec();
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.page, "index.html");
    EXPECT_EQ(spec.title, "quorvel");
    EXPECT_EQ(spec.width, 900);
    EXPECT_EQ(spec.height, 600);
    EXPECT_EQ(spec.min_width, 700);
    EXPECT_EQ(spec.min_height, 500);
    // No stored position: both coordinates stay empty, which is different from a window placed at
    // 0, 0.
    EXPECT_FALSE(spec.x.has_value());
    EXPECT_FALSE(spec.y.has_value());
    EXPECT_TRUE(spec.hidden_title);
    EXPECT_TRUE(spec.resizable);
    EXPECT_TRUE(spec.decorations);
    EXPECT_TRUE(spec.visible);
    EXPECT_TRUE(spec.focused);
    EXPECT_TRUE(spec.focusable);
    EXPECT_TRUE(spec.shadow);
    EXPECT_FALSE(spec.maximized);
    EXPECT_FALSE(spec.always_on_top);
    EXPECT_FALSE(spec.transparent);
}

TEST(AppContext, GathersTheBuiltInConfiguration) {
    const auto ctx = build_app_context(embedded_assets());

    EXPECT_EQ(ctx.config.product_name, "quorvel");
    EXPECT_EQ(ctx.config.version, "0.1.1");
    EXPECT_EQ(ctx.config.identifier, "com.quorvel.app");
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    // Compares the whole specification, so the context cannot drift from the window tested above.
    EXPECT_EQ(ctx.config.windows[0], main_window_spec());

    EXPECT_EQ(ctx.package.name, "quorvel");
    EXPECT_EQ(ctx.package.version, "0.1.1");
    EXPECT_EQ(ctx.package.authors, "you");
    EXPECT_EQ(ctx.package.description, "A dictation app powered by Whisper");
    EXPECT_EQ(ctx.package.program_name, "quorvel");

    // Equal pointers, not just equal contents: the context has to refer to the embedded table
    // itself. The icon below is checked the same way.
    EXPECT_EQ(ctx.assets.entries().data(), embedded_assets().data());
    EXPECT_EQ(ctx.assets.entries().size(), embedded_assets().size());
    EXPECT_TRUE(ctx.assets.lookup("/index.html").has_value());
    EXPECT_EQ(ctx.icon_rgba.data(), default_window_icon().data());

    EXPECT_TRUE(ctx.permissions.allowed("event:listen", "main", "main", true));
    // The same operation is refused for "main" and allowed for "fixup" on the next line, so a
    // grant to one window does not carry over to another.
    EXPECT_FALSE(ctx.permissions.allowed("window:hide", "main", "main", true));
    EXPECT_TRUE(ctx.permissions.allowed("window:hide", "fixup", "fixup", true));

    // The transport first, then the global object built over it.
    ASSERT_EQ(ctx.global_scripts.size(), 2u);
    EXPECT_EQ(ctx.global_scripts[0], transport_script());
    EXPECT_NE(ctx.global_scripts[0].find("__QUORVEL_TRANSPORT__"), std::string::npos);
    const std::string& global = ctx.global_scripts[1];
    EXPECT_NE(global.find("'__QUORVEL__'"), std::string::npos);
    EXPECT_NE(global.find("writable: false"), std::string::npos);
    // Global shortcuts go through operations that no grant names.
    EXPECT_NE(global.find("global_shortcut:register"), std::string::npos);
    EXPECT_FALSE(ctx.permissions.allowed("global_shortcut:register", "main", "main", true));
}

TEST(WindowIcon, Is32By32RgbaWithTransparentCorners) {
    const auto icon = default_window_icon();
    ASSERT_EQ(icon.size(), 4096u);
    // Ties the byte count to the constant used for indexing: 32 * 32 * 4 = 4096.
    ASSERT_EQ(kIconSize * kIconSize * 4, 4096);

    // Alpha is the fourth byte of a pixel. (16, 0) reads index 16 * 4 + 3 = 67, and (31, 31) reads
    // (31 * 32 + 31) * 4 + 3 = 4095, the last byte.
    const auto alpha = [&](int x, int y) { return icon[static_cast<std::size_t>((y * kIconSize + x) * 4 + 3)]; };
    int transparent = 0;
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            transparent += alpha(x, y) == 0 ? 1 : 0;
        }
    }
    // The exact count notices a hole or a changed corner at places the seven samples below do not
    // touch. Only an alpha of 0 is counted, not partly transparent pixels.
    EXPECT_EQ(transparent, 40);
    // The four corners are cut away; the frame and the face are opaque.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 0), 0);
    EXPECT_EQ(alpha(0, 31), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 0), 255);
    EXPECT_EQ(alpha(0, 16), 255);
    EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
