/*
 * Pins down which page operations the standard permission table grants to which window, and how
 * the name patterns of grants match. The window tests work on whole sets: allowed_for() puts every
 * name from every_operation() to the table and collects the ones let through, so an extra grant
 * fails as surely as a lacking one. The expected sets for the two widest windows come from
 * shared_page_operations() itself, so they mean something only together with the first test, which
 * fixes that list's size and groups. Each table test builds its own table with
 * PermissionTable::standard(), and no state passes between tests.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using quorvel::shell::glob_match;
using quorvel::shell::PermissionTable;
using quorvel::shell::shared_page_operations;

// Copies the views into owned strings and drops duplicates on the way. A repeated entry therefore
// vanishes here, which is why the size of this set is checked beside the size of the raw list.
std::set<std::string> shared_ops() {
    std::set<std::string> out;
    for (std::string_view op : shared_page_operations()) {
        out.emplace(op);
    }
    return out;
}

// Every operation name a page could try: the shared grant's, the window
// changes outside it, and some the application never grants.
std::vector<std::string> every_operation() {
    const std::set<std::string> shared = shared_ops();
    std::vector<std::string> out(shared.begin(), shared.end());
    // An operation missing from this list and from the shared one is not asked about, so a new
    // grant outside the shared list needs its name here before the set comparisons can notice it.
    // The empty name checks that a blank operation is refused too.
    for (const char* op : {"window:show", "window:hide", "window:set_focus", "window:close", "window:set_size",
                           "window:create", "webview:create", "global_shortcut:register",
                           "global_shortcut:unregister", "global_shortcut:is_registered", "fs:read_file",
                           "get_settings", ""}) {
        out.emplace_back(op);
    }
    return out;
}

std::set<std::string> allowed_for(const PermissionTable& table, const std::string& label, bool app_origin = true) {
    std::set<std::string> out;
    for (const std::string& op : every_operation()) {
        // The same label fills both label arguments, so the question is about a page whose two
        // labels agree.
        if (table.allowed(op, label, label, app_origin)) {
            out.insert(op);
        }
    }
    return out;
}

TEST(SharedPageGrant, Has92OperationsInTenGroups) {
    // The groups add up to the total: 7 + 3 + 4 + 5 + 22 + 8 + 1 + 11 + 4 + 27 = 92. Adding an
    // operation means changing its group here, both totals below and the 95 further down.
    const std::map<std::string, int> expected = {
        {"app", 7},  {"dialog", 3}, {"event", 4},     {"image", 5},   {"menu", 22},
        {"path", 8}, {"resources", 1}, {"tray", 11}, {"webview", 4}, {"window", 27},
    };
    std::map<std::string, int> counts;
    for (std::string_view op : shared_page_operations()) {
        const auto colon = op.find(':');
        // Stops before substr: with no colon the position is npos, and the whole name would be
        // counted as a group of its own.
        ASSERT_NE(colon, std::string_view::npos) << op;
        ++counts[std::string(op.substr(0, colon))];
    }
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(shared_page_operations().size(), 92u);
    EXPECT_EQ(shared_ops().size(), 92u) << "an operation is listed twice";

    const std::set<std::string> ops = shared_ops();
    for (const char* needed : {"app:name", "app:version", "dialog:message", "dialog:open", "dialog:save",
                               "event:listen", "event:unlisten", "event:emit", "event:emit_to",
                               "window:start_dragging", "window:toggle_maximize"}) {
        EXPECT_TRUE(ops.count(needed)) << needed;
    }
    // Beyond dragging and toggling maximised, no window change is granted.
    for (const char* absent : {"window:show", "window:hide", "window:set_focus", "window:close"}) {
        EXPECT_FALSE(ops.count(absent)) << absent;
    }
}

TEST(PermissionTable, GrantsEachWindowExactlyItsOperations) {
    const PermissionTable table = PermissionTable::standard();
    EXPECT_EQ(allowed_for(table, "main"), shared_ops());
    EXPECT_EQ(allowed_for(table, "overlay"), shared_ops());
    // Windows outside the shared grant get a short list of their own. Hiding is granted here
    // although "main", with its far longer list, is refused it.
    EXPECT_EQ(allowed_for(table, "fixup"), (std::set<std::string>{"event:listen", "event:unlisten", "window:hide"}));
    EXPECT_EQ(allowed_for(table, "captions"),
              (std::set<std::string>{"event:listen", "event:unlisten", "window:show", "window:hide"}));

    // Labels that only resemble a granted one match nothing.
    for (const char* label : {"overlay-2", "overlay-3", "Overlay", "MAIN", "main2", "main ", " main", "fixup ",
                              "Fixup", "captions-2", "overlay*", "*", "", "mai", "fix"}) {
        EXPECT_TRUE(allowed_for(table, label).empty()) << "label \"" << label << "\"";
    }
}

TEST(PermissionTable, GrantsNothingToPagesFromElsewhere) {
    const PermissionTable table = PermissionTable::standard();
    for (const char* label : {"main", "overlay", "fixup", "captions"}) {
        // The labels are the ones that do get grants, so the refusal can come only from the origin
        // flag being false.
        EXPECT_TRUE(allowed_for(table, label, false).empty()) << label;
        EXPECT_FALSE(table.check("event:listen", label, label, false).ok()) << label;
    }
}

TEST(PermissionTable, RefusalNamesTheOperationAndTheWindow) {
    const PermissionTable table = PermissionTable::standard();
    EXPECT_TRUE(table.check("event:listen", "main", "main", true).ok());
    const auto refused = table.check("window:hide", "main", "main", true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "window:hide not allowed for the window \"main\"");
    EXPECT_EQ(table.check("global_shortcut:register", "overlay-2", "overlay-2", true).message(),
              "global_shortcut:register not allowed for the window \"overlay-2\"");
}

TEST(PermissionTable, ShapeOfTheGrants) {
    const PermissionTable table = PermissionTable::standard();
    EXPECT_TRUE(table.denied().empty());
    EXPECT_FALSE(table.checks_app_commands());
    for (const auto& [op, grants] : table.granted()) {
        for (const auto& grant : grants) {
            EXPECT_TRUE(grant.webviews.empty()) << op;
            EXPECT_TRUE(grant.app_origin_only) << op;
            // With no wildcard in a window pattern, a grant matches one label literally. That is
            // what keeps "overlay-2" from inheriting the grants of "overlay".
            for (const std::string& pattern : grant.windows) {
                EXPECT_EQ(pattern.find_first_of("*?["), std::string::npos) << op << " " << pattern;
            }
        }
    }
    // 92 shared operations plus "window:show", "window:hide" and
    // "keyboard:key_labels".
    EXPECT_EQ(table.granted().size(), 95u);
}

TEST(GlobMatch, MatchesTheWholeText) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"overlay", "overlay", true},
        {"overlay", "overlay-2", false},
        {"overlay", "overla", false},
        {"overlay", "Overlay", false},
        {"", "", true},
        {"", "x", false},
        {"*", "", true},
        {"*", "anything", true},
        {"overlay*", "overlay", true},
        {"overlay*", "overlay-2", true},
        {"overlay-*", "overlay", false},
        {"*-2", "overlay-2", true},
        {"o*l*y", "overlay", true},
        {"o*l*y", "overlap", false},
        {"?ain", "main", true},
        {"?ain", "ain", false},
        {"overlay-?", "overlay-2", true},
        {"overlay-?", "overlay-12", false},
        {"[mf]ain", "main", true},
        {"[mf]ain", "gain", false},
        {"[!m]ain", "main", false},
        {"[!m]ain", "gain", true},
        {"overlay-[2-4]", "overlay-3", true},
        {"overlay-[2-4]", "overlay-5", false},
        {"[]]", "]", true},
        // An unclosed bracket is an ordinary character.
        {"a[b", "a[b", true},
        {"a[b", "ab", false},
    };
    // For instance "o*l*y" fits "overlay" because the last star may stand for "a", but not
    // "overlap", where nothing after the "l" ends in "y".
    for (const Case& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
    }
}

}  // namespace
