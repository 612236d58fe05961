// Application profiles and snippets: listing with history, validation,
// trigger normalisation and duplicate triggers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/store_fixture.hpp"

namespace quorvel {
namespace {

using Opt = std::optional<std::string>;

// The tests work on the store from two sides: db_ is the interface under test, while peer_ runs
// raw SQL on the same data. Raw SQL is needed for rows that the store's own calls would not
// produce, such as a snippet with upper case letters in its trigger, or history rows with a chosen
// time. Results are then read back through db_.
class StoreTest : public test::StoreFixture {
protected:
    // One history row with the chosen application, window title and time.
    void add_history(const Opt& app, const Opt& title, std::int64_t created_at) {
        // ASSERT_EQ needs a void function and returns from this helper only, so after a failed
        // prepare the calling test still goes on with its next line.
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(peer_->handle(), R"sql(
INSERT INTO transcriptions (created_at, raw_text, cleaned_text, app_bundle_id, app_title, model,
                            duration_ms, latency_ms, source)
VALUES (?1, 'raw', 'clean', ?2, ?3, 'model', 1000, 100, 'dictation'))sql",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int64(stmt, 1, created_at);
        for (int i = 0; i < 2; ++i) {
            // Index 0 binds the application to ?2 and index 1 binds the title to ?3. A parameter
            // that is never bound stays NULL in SQLite, so nullopt is stored as NULL while an
            // empty string is stored as an empty string. The listing tests depend on that
            // difference.
            const Opt& v = i == 0 ? app : title;
            if (v) {
                sqlite3_bind_text(stmt, i + 2, v->c_str(), -1, SQLITE_TRANSIENT);
            }
        }
        // EXPECT rather than ASSERT, so that the statement is finalized even when the insert
        // fails.
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(peer_->handle());
        sqlite3_finalize(stmt);
    }

    // A failed listing is recorded as a test failure and gives an empty vector. Callers must
    // therefore check the size before they index into the result.
    std::vector<AppProfileRow> listed() {
        auto rows = db_->list_app_profiles();
        EXPECT_TRUE(rows.ok()) << rows.message();
        return rows.ok() ? rows.value() : std::vector<AppProfileRow>{};
    }

    std::vector<SnippetRow> snippets() {
        auto rows = db_->list_snippets();
        EXPECT_TRUE(rows.ok()) << rows.message();
        return rows.ok() ? rows.value() : std::vector<SnippetRow>{};
    }

    // Searches the full listing, so it sees only what list_snippets returns. The row is returned
    // by value because the vector it came from ends with the loop. A failed listing also gives
    // nullopt, next to the failure that snippets() records.
    std::optional<SnippetRow> snippet_by_id(std::int64_t id) {
        for (const auto& s : snippets()) {
            if (s.id == id) {
                return s;
            }
        }
        return std::nullopt;
    }
};

// Sets only the key and the name. The other fields keep the defaults of AppProfileRow, which must
// pass validation, since several tests save such a row as it is.
AppProfileRow profile(const std::string& key, const std::string& name) {
    AppProfileRow row;
    row.bundle_id = key;
    row.display_name = name;
    return row;
}

// In these tests an id of zero or below asks for a new snippet, and a positive id addresses an
// existing one. The time is not set here because upsert_snippet takes it as its own argument.
SnippetRow snippet(std::int64_t id, const std::string& trigger, const std::string& expansion) {
    SnippetRow row;
    row.id = id;
    row.trigger = trigger;
    row.expansion = expansion;
    return row;
}

// ---- profiles ----

using ProfilesTest = StoreTest;

// History alone puts an application in the list but does not make it a profile. The lookup still
// succeeds and holds an empty optional, which keeps "not stored" apart from "query failed".
TEST_F(ProfilesTest, GetGivesNothingWithoutAStoredProfileEvenWithHistory) {
    add_history("editor", "Editor", 100);
    auto got = db_->get_app_profile("editor");
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_FALSE(got->has_value());
}

TEST_F(ProfilesTest, SavedProfileReadsBackWithEveryColumn) {
    AppProfileRow row = profile("com.example.Code", "Code");
    row.prompt_template = "Technical terms.";
    row.postprocess_mode = "code";
    row.preferred_model = "large";
    row.enabled = false;
    row.auto_apply_replacements = false;
    row.phonetic_match = false;
    row.code_case = "camel";
    row.last_used_at = 5;  // derived fields are not stored
    row.use_count = 9;
    row.is_persisted = false;
    ASSERT_TRUE(db_->upsert_app_profile(row).ok());

    auto got = db_->get_app_profile("com.example.Code");
    ASSERT_TRUE(got.ok()) << got.message();
    ASSERT_TRUE(got->has_value());
    // The first dereference opens the result and the second opens the optional, so both checks
    // above must pass before this line.
    const AppProfileRow& p = **got;
    EXPECT_EQ(p.display_name, "Code");
    EXPECT_EQ(p.prompt_template, Opt("Technical terms."));
    EXPECT_EQ(p.postprocess_mode, "code");
    EXPECT_EQ(p.preferred_model, Opt("large"));
    EXPECT_FALSE(p.enabled);
    EXPECT_FALSE(p.auto_apply_replacements);
    EXPECT_FALSE(p.phonetic_match);
    EXPECT_EQ(p.code_case, "camel");
    // The 5, 9 and false given on saving come back as nullopt, 0 and true. This key has no history
    // to derive a time or count from, and the row counts as persisted because it was read from
    // storage.
    EXPECT_EQ(p.last_used_at, std::nullopt);
    EXPECT_EQ(p.use_count, 0);
    EXPECT_TRUE(p.is_persisted);
    // Keys compare exactly.
    EXPECT_FALSE(db_->get_app_profile("com.example.code").value().has_value());
}

// The order checked here is newest use first, then key for equal times, with never-used profiles
// at the end.
TEST_F(ProfilesTest, ListJoinsHistoryAndProfilesInOrder) {
    // Seen only in the history; the newest row has no title, an older one has.
    add_history("app.hist", "Old Title", 100);
    // Time and title come from different rows: last_used_at is 300 from this row, while the name
    // is taken from the row at 100. Both rows count, giving a use_count of 2.
    add_history("app.hist", std::nullopt, 300);
    // Never a title.
    add_history("app.notitle", std::nullopt, 200);
    // The newest non-NULL title is empty, and an empty title counts.
    add_history("app.emptytitle", "Real", 150);
    // The title at 160 replaces "Real" from 150, so the name is listed as empty and does not fall
    // back to the key.
    add_history("app.emptytitle", "", 160);
    // Same newest time: key order.
    add_history("b.tie", "B", 400);
    // Added after b.tie but expected before it, so insertion order cannot produce the expected
    // list.
    add_history("a.tie", "A", 400);
    // A stored profile with an empty name wins over the window title.
    add_history("app.prof", "Window", 250);
    AppProfileRow stored = profile("app.prof", "");
    stored.postprocess_mode = "plain";
    stored.enabled = false;
    ASSERT_TRUE(db_->upsert_app_profile(stored).ok());
    // Profiles without history, in byte order after everything with history.
    for (const char* key : {"z.only", "B.only", "m.only"}) {
        ASSERT_TRUE(db_->upsert_app_profile(profile(key, std::string("Name of ") + key)).ok());
    }
    // Never listed.
    add_history(std::nullopt, "No app", 900);
    // With time 900 these two rows would head the list if they were not filtered out, which would
    // shift the other entries and change the size.
    add_history("", "Empty app", 900);

    struct Expected {
        const char* key;
        const char* name;
        std::optional<std::int64_t> last_used_at;
        std::int64_t use_count;
        bool persisted;
    };
    // The third and fourth entries are used again by index after the loop, so a change in this
    // order must be carried over there. With no title in any row, app.notitle is listed under its
    // own key.
    const Expected expected[] = {
        {"a.tie", "A", 400, 1, false},
        {"b.tie", "B", 400, 1, false},
        {"app.hist", "Old Title", 300, 2, false},
        {"app.prof", "", 250, 1, true},
        {"app.notitle", "app.notitle", 200, 1, false},
        {"app.emptytitle", "", 160, 2, false},
        {"B.only", "Name of B.only", std::nullopt, 0, true},
        {"m.only", "Name of m.only", std::nullopt, 0, true},
        {"z.only", "Name of z.only", std::nullopt, 0, true},
    };
    auto rows = listed();
    // Must stop the test on a mismatch, because the loop uses an index into rows to read the
    // expected table as well.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(rows[i].bundle_id, expected[i].key);
        EXPECT_EQ(rows[i].display_name, expected[i].name);
        EXPECT_EQ(rows[i].last_used_at, expected[i].last_used_at);
        EXPECT_EQ(rows[i].use_count, expected[i].use_count);
        EXPECT_EQ(rows[i].is_persisted, expected[i].persisted);
    }

    // Without a profile: the defaults.
    const AppProfileRow& hist = rows[2];
    EXPECT_EQ(hist.postprocess_mode, "default");
    EXPECT_EQ(hist.code_case, "snake");
    EXPECT_TRUE(hist.enabled);
    EXPECT_TRUE(hist.auto_apply_replacements);
    EXPECT_TRUE(hist.phonetic_match);
    EXPECT_EQ(hist.prompt_template, std::nullopt);
    EXPECT_EQ(hist.preferred_model, std::nullopt);
    // With one: the stored values.
    EXPECT_EQ(rows[3].postprocess_mode, "plain");
    EXPECT_FALSE(rows[3].enabled);
}

// Deleting removes the stored settings but not the history. The entry stays listed, its name goes
// back from "My Editor" to the window title, and its mode goes back from "markdown" to "default".
TEST_F(ProfilesTest, DeletingAProfileKeepsTheApplicationListedWithDefaults) {
    add_history("editor", "Editor window", 100);
    AppProfileRow row = profile("editor", "My Editor");
    row.postprocess_mode = "markdown";
    ASSERT_TRUE(db_->upsert_app_profile(row).ok());
    ASSERT_TRUE(db_->delete_app_profile("editor").ok());
    // Deleting a key that was never stored counts as success.
    ASSERT_TRUE(db_->delete_app_profile("never-stored").ok());

    EXPECT_FALSE(db_->get_app_profile("editor").value().has_value());
    auto rows = listed();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].display_name, "Editor window");
    EXPECT_EQ(rows[0].postprocess_mode, "default");
    EXPECT_FALSE(rows[0].is_persisted);
}

// The checks run in the order mode, code case, key, and the first failure decides the message.
// Entries with several bad fields pin this down: a bad mode, bad case and empty key together
// report only the mode.
TEST_F(ProfilesTest, InvalidProfilesAreRefusedInOrderAndNothingIsWritten) {
    const std::string modes = R"(["default", "markdown", "plain", "code"])";
    const std::string cases = R"(["snake", "camel", "kebab"])";
    struct Case {
        const char* mode;
        const char* code_case;
        const char* key;
        std::string message;
    };
    // Mode and case must match exactly, so "Markdown" and " plain" are refused instead of being
    // lowered or trimmed. A key is refused when nothing but white space is in it.
    const Case table[] = {
        {"Markdown", "snake", "app", "invalid postprocess_mode 'Markdown'; expected one of " + modes},
        {"bad", "bad", "", "invalid postprocess_mode 'bad'; expected one of " + modes},
        {" plain", "snake", "app", "invalid postprocess_mode ' plain'; expected one of " + modes},
        {"code", "Camel", "", "invalid code_case 'Camel'; expected one of " + cases},
        {"plain", "kebab", "", "bundle_id is required"},
        {"plain", "kebab", " \t\n ", "bundle_id is required"},
        {"plain", "kebab", "\u3000\u00a0", "bundle_id is required"},  // Unicode white space
    };
    for (const Case& c : table) {
        AppProfileRow row = profile(c.key, "name");
        row.postprocess_mode = c.mode;
        row.code_case = c.code_case;
        auto st = db_->upsert_app_profile(row);
        ASSERT_FALSE(st.ok()) << c.message;
        EXPECT_EQ(st.message(), c.message);
    }
    // The count covers the whole table, so it shows that none of the refused saves left a row
    // behind.
    EXPECT_EQ(db_->health().value().app_profiles, 0);
}

// Saving replaces the whole row and does not merge. Fields left alone in the second row overwrite
// the first: the prompt and model become nullopt, and phonetic_match goes from false back to true.
TEST_F(ProfilesTest, SavingAgainReplacesTheRowAndKeysAreStoredUntrimmed) {
    AppProfileRow first = profile("editor", "Editor");
    first.prompt_template = "Prompt";
    first.preferred_model = "large";
    first.phonetic_match = false;
    ASSERT_TRUE(db_->upsert_app_profile(first).ok());
    AppProfileRow second = profile("editor", "");
    second.postprocess_mode = "code";
    second.code_case = "kebab";
    second.enabled = false;
    ASSERT_TRUE(db_->upsert_app_profile(second).ok());

    auto got = db_->get_app_profile("editor").value();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->display_name, "");
    EXPECT_EQ(got->prompt_template, std::nullopt);
    EXPECT_EQ(got->preferred_model, std::nullopt);
    EXPECT_EQ(got->postprocess_mode, "code");
    EXPECT_EQ(got->code_case, "kebab");
    EXPECT_FALSE(got->enabled);
    EXPECT_TRUE(got->phonetic_match);

    // White space around a key is part of it, so this is a second profile beside "editor" and the
    // count becomes 2.
    ASSERT_TRUE(db_->upsert_app_profile(profile(" editor ", "Spaced")).ok());
    EXPECT_EQ(db_->health().value().app_profiles, 2);
    EXPECT_EQ(db_->get_app_profile(" editor ").value()->display_name, "Spaced");
}

// ---- snippets ----

using SnippetsTest = StoreTest;

// Other tests build on these four seeds: they expect 4 as the starting size, 5 as the next id, and
// "insert time" as a trigger already taken.
TEST_F(SnippetsTest, NewDatabaseListsTheFourSeededSnippets) {
    std::vector<std::string> triggers;
    for (const auto& s : snippets()) {
        triggers.push_back(s.trigger);
    }
    EXPECT_EQ(triggers, (std::vector<std::string>{"insert date", "insert email signature", "insert standup template",
                                                  "insert time"}));
}

TEST_F(SnippetsTest, ListIgnoresAsciiCaseWhenOrdering) {
    // Saved triggers are always lower case; rows written by hand need not be.
    peer_->exec(R"sql(INSERT INTO snippets ("trigger", expansion, created_at) VALUES ('Insert Easter', 'e', 1))sql");
    EXPECT_EQ(snippets().at(1).trigger, "Insert Easter");
}

// Only the ends are trimmed, so inner spaces stay, and lower-casing reaches beyond ASCII letters.
TEST_F(SnippetsTest, TriggersAreTrimmedAndLowerCased) {
    struct Case {
        const char* given;
        const char* stored;
    };
    const Case table[] = {
        {"  Hello World ", "hello world"},
        {"ÀB", "àb"},
        {"\u00a0STRASSE Ä\u2003", "strasse ä"},   // no-break and em space are white space
        {"İSTANBUL", "i\u0307stanbul"},             // full mapping: one letter becomes two
        {"\tΣΟΦΙΑ\n", "σοφια"},
    };
    for (const Case& c : table) {
        auto id = db_->upsert_snippet(snippet(0, c.given, "expansion"), 100);
        ASSERT_TRUE(id.ok()) << c.given << ": " << id.message();
        // Looked up by id and not by trigger, so a wrongly normalised trigger shows up as a
        // readable mismatch.
        auto stored = snippet_by_id(id.value());
        ASSERT_TRUE(stored.has_value()) << c.given;
        EXPECT_EQ(stored->trigger, c.stored) << c.given;
    }
}

// The trigger is checked after trimming, so blanks alone count as empty. When both fields are
// empty, the trigger's message is the one returned.
TEST_F(SnippetsTest, EmptyTriggerOrExpansionIsRefusedTriggerFirst) {
    struct Case {
        const char* trigger;
        const char* expansion;
        const char* message;
    };
    const Case table[] = {
        {"", "x", "Snippet trigger cannot be empty"},
        {" \u3000\t", "x", "Snippet trigger cannot be empty"},
        {"  ", "", "Snippet trigger cannot be empty"},
        {"sig", "", "Snippet expansion cannot be empty"},
    };
    // Id 0 takes the path for a new snippet and id 1 the path for changing a seeded one. Both must
    // refuse the same input with the same messages.
    for (std::int64_t id : {0, 1}) {
        for (const Case& c : table) {
            auto r = db_->upsert_snippet(snippet(id, c.trigger, c.expansion), 100);
            ASSERT_FALSE(r.ok()) << c.trigger;
            EXPECT_EQ(r.message(), c.message);
        }
    }
    EXPECT_EQ(snippets().size(), 4u);
    // The refused changes to id 1 must leave the seeded expansion as it was.
    EXPECT_EQ(snippet_by_id(1)->expansion, "{{date}}");

    // An expansion of blanks is a real expansion.
    auto id = db_->upsert_snippet(snippet(0, "blank", "   "), 100);
    ASSERT_TRUE(id.ok()) << id.message();
    EXPECT_EQ(snippet_by_id(id.value())->expansion, "   ");
}

// A negative id is treated like zero: the -5 is dropped and the database assigns the id. The
// stored time is the 50 passed to the call, not the 999 in the row.
TEST_F(SnippetsTest, NewSnippetGetsNowAndAFreshId) {
    SnippetRow row = snippet(-5, "Sig", "Regards");
    row.is_dynamic = true;
    row.created_at = 999;  // never read
    auto id = db_->upsert_snippet(row, 50);
    ASSERT_TRUE(id.ok()) << id.message();
    EXPECT_EQ(id.value(), 5);  // after the four seeds
    auto stored = snippet_by_id(id.value());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->trigger, "sig");
    EXPECT_EQ(stored->expansion, "Regards");
    EXPECT_TRUE(stored->is_dynamic);
    EXPECT_EQ(stored->created_at, 50);
}

// The clash is found on the normalised trigger, and the message quotes that form and not the text
// as given. New and changed snippets have different messages.
TEST_F(SnippetsTest, DuplicateTriggersAreRefusedAndNothingChanges) {
    const std::int64_t hello = db_->upsert_snippet(snippet(0, "hello world", "Hi!"), 100).value();

    auto dup = db_->upsert_snippet(snippet(0, " HELLO World\t", "Other"), 200);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.message(), "A snippet with trigger 'hello world' already exists");

    // Here an existing snippet tries to take the trigger of a seeded one. The whole change is
    // refused, so the new expansion "Changed" must not be stored either.
    auto taken = db_->upsert_snippet(snippet(hello, "Insert Time ", "Changed"), 200);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.message(), "Another snippet already uses the trigger 'insert time'");

    EXPECT_EQ(snippets().size(), 5u);
    auto kept = snippet_by_id(hello);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->trigger, "hello world");
    EXPECT_EQ(kept->expansion, "Hi!");
}

// "SIG" normalises to "sig", which this same row already holds, so the duplicate check must leave
// out the row being changed. The creation time stays 100, taking neither the 7 in the row nor the
// 500 passed to the call.
TEST_F(SnippetsTest, ChangingASnippetKeepsItsTimeAndMayKeepItsTrigger) {
    const std::int64_t id = db_->upsert_snippet(snippet(0, "sig", "Regards"), 100).value();
    SnippetRow change = snippet(id, "SIG", "Best regards");
    change.is_dynamic = true;
    change.created_at = 7;
    auto saved = db_->upsert_snippet(change, 500);
    ASSERT_TRUE(saved.ok()) << saved.message();
    EXPECT_EQ(saved.value(), id);

    auto stored = snippet_by_id(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->trigger, "sig");
    EXPECT_EQ(stored->expansion, "Best regards");
    EXPECT_TRUE(stored->is_dynamic);
    EXPECT_EQ(stored->created_at, 100);

    // Moving to a trigger that no other snippet uses is allowed under the same id.
    ASSERT_TRUE(db_->upsert_snippet(snippet(id, "signature", "Best regards"), 600).ok());
    EXPECT_EQ(snippet_by_id(id)->trigger, "signature");
}

// A change to an id that no longer exists succeeds and returns that id, but does not insert the
// row again. The return value alone therefore does not prove that something was stored, so the
// test reads the list.
TEST_F(SnippetsTest, SavingAVanishedIdReturnsItAndStoresNothing) {
    const std::int64_t id = db_->upsert_snippet(snippet(0, "sig", "Regards"), 100).value();
    ASSERT_TRUE(db_->delete_snippet(id).ok());
    ASSERT_TRUE(db_->delete_snippet(id).ok());  // already gone
    auto saved = db_->upsert_snippet(snippet(id, "sig", "Regards again"), 200);
    ASSERT_TRUE(saved.ok()) << saved.message();
    EXPECT_EQ(saved.value(), id);
    EXPECT_EQ(snippets().size(), 4u);
    EXPECT_FALSE(snippet_by_id(id).has_value());
}

}  // namespace
}  // namespace quorvel
