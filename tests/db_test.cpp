// Opening the store: migrations, health, wipe and the table counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "support/desktop_process.hpp"
#include "support/sqlite_peer.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

using test::SqlitePeer;
using test::TempDir;

// The exact output of a first open: one line for each step, in ascending order. Tests compare it
// as a whole string, so a missing, repeated or reordered step fails them, and so does any extra
// print. A new step must be added here, to the shorter list in the version 3 test and to the
// checks that expect user_version 6.
const char* const kAllSteps =
    "[quorvel] DB migrated to v1\n"
    "[quorvel] DB migrated to v2\n"
    "[quorvel] DB migrated to v3\n"
    "[quorvel] DB migrated to v4\n"
    "[quorvel] DB migrated to v5\n"
    "[quorvel] DB migrated to v6\n";

// Opens a store and returns what the open printed.
std::string open_capturing(const std::string& path, std::shared_ptr<Db>* out, std::string* error = nullptr) {
    // The capture has to close around the open alone, because the migration lines are printed
    // while it runs. Googletest allows one stdout capture at a time, so nothing may return between
    // starting it and fetching the text.
    testing::internal::CaptureStdout();
    auto db = Db::open_at(path);
    std::string printed = testing::internal::GetCapturedStdout();
    // The out pointer is written only on success. After a failure it keeps what the caller put
    // there, which is why callers start with an empty pointer and test it before use.
    if (db) {
        *out = db.value();
    } else if (error != nullptr) {
        *error = db.message();
    } else {
        // ADD_FAILURE marks the test as failed but does not leave it, so the printed text is still
        // returned and the caller's own null check has to stop the test.
        ADD_FAILURE() << "open failed: " << db.message();
    }
    return printed;
}

AppProfileRow profile(const std::string& key, const std::string& name) {
    AppProfileRow row;
    row.bundle_id = key;
    row.display_name = name;
    return row;
}

// The numbers are, in order, transcriptions, corrections, vocabulary, app profiles and snippets. A
// failed ASSERT leaves only this helper, not the calling test; it is there so that the counts are
// not read from a failed result.
void expect_health(Db& db, std::int64_t t, std::int64_t c, std::int64_t v, std::int64_t p, std::int64_t s) {
    auto h = db.health();
    ASSERT_TRUE(h.ok()) << h.message();
    EXPECT_EQ(h->transcriptions, t);
    EXPECT_EQ(h->corrections, c);
    EXPECT_EQ(h->vocabulary, v);
    EXPECT_EQ(h->app_profiles, p);
    EXPECT_EQ(h->snippets, s);
}

TEST(DbOpen, NewFileRunsAllSixStepsAndReopenRunsNone) {
    TempDir tmp;
    // Missing parent directories are created.
    const auto dir = tmp.path() / "data" / "com.quorvel.app";
    const auto file = dir / "quorvel.sqlite";
    {
        testing::internal::CaptureStdout();
        auto db = Db::open(dir);
        // The captured text is fetched before the ASSERT below it. If that ASSERT returned first,
        // the capture would stay active and the next test to start one would abort.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kAllSteps);
        ASSERT_TRUE(db.ok()) << db.message();
        ASSERT_TRUE(std::filesystem::exists(file));
        // A reopen must not run step 4 again: a deleted seed stays deleted.
        auto snippets = db.value()->list_snippets();
        ASSERT_TRUE(snippets.ok());
        // Deleting one of the four seeded snippets makes a repeated step 4 visible: the reopen
        // must then report 3 snippets, while seeding again would bring back the fourth. The
        // enclosing block releases the first handle before the folder is opened a second time.
        ASSERT_TRUE(db.value()->delete_snippet(snippets->front().id).ok());
    }

    testing::internal::CaptureStdout();
    auto again = Db::open(dir);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(again.ok()) << again.message();
    expect_health(*again.value(), 0, 0, 0, 0, 3);

    // Both values are stored in the database file itself, so a separate connection can read them:
    // the version says which steps are done, and WAL mode, once set, persists for later
    // connections.
    SqlitePeer peer(file);
    EXPECT_EQ(peer.integer("PRAGMA user_version"), 6);
    EXPECT_EQ(peer.text("PRAGMA journal_mode"), "wal");
}

TEST(DbOpen, DirectoryThatCannotBeCreatedGivesTheSystemsText) {
    TempDir tmp;
    const auto blocker = tmp.path() / "plain-file";
    SqlitePeer(blocker).exec("CREATE TABLE x (y)");  // any regular file
    // The path goes through a regular file as if it were a folder, so creating the directory fails
    // on its parent. The message is compared whole, which means the system's wording must arrive
    // with no prefix or path added.
    auto db = Db::open(blocker / "sub");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.message(), "Not a directory");
}

TEST(DbOpen, PlainFileWhereTheFolderBelongsGivesTheSystemsText) {
    TempDir tmp;
    const auto blocker = tmp.path() / "plain-file";
    SqlitePeer(blocker).exec("CREATE TABLE x (y)");
    // Here the regular file stands at the requested folder path itself rather than above it, so
    // the system reports a different error from the one in the previous test.
    auto db = Db::open(blocker);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.message(), "File exists");
}

// A file left by a build that knew only the first three steps.
void build_version_3(SqlitePeer& peer) {
    peer.exec(R"sql(
CREATE TABLE transcriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL, audio_path TEXT,
    raw_text TEXT NOT NULL, cleaned_text TEXT NOT NULL, final_text TEXT, app_bundle_id TEXT,
    app_title TEXT, model TEXT NOT NULL, duration_ms INTEGER NOT NULL, latency_ms INTEGER NOT NULL,
    source TEXT NOT NULL);
CREATE TABLE corrections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    transcription_id INTEGER NOT NULL REFERENCES transcriptions(id) ON DELETE CASCADE,
    wrong TEXT NOT NULL, "right" TEXT NOT NULL, context TEXT, app_bundle_id TEXT,
    "count" INTEGER NOT NULL DEFAULT 1, last_seen_at INTEGER NOT NULL);
CREATE INDEX corrections_wrong_idx ON corrections(wrong);
CREATE INDEX corrections_app_idx ON corrections(app_bundle_id);
CREATE TABLE vocabulary (
    id INTEGER PRIMARY KEY AUTOINCREMENT, term TEXT NOT NULL UNIQUE, weight REAL NOT NULL DEFAULT 1.0,
    source TEXT NOT NULL, app_bundle_id TEXT, created_at INTEGER NOT NULL);
CREATE INDEX vocabulary_app_idx ON vocabulary(app_bundle_id);
CREATE TABLE app_profiles (
    bundle_id TEXT PRIMARY KEY, display_name TEXT NOT NULL, prompt_template TEXT,
    postprocess_mode TEXT NOT NULL DEFAULT 'default', preferred_model TEXT, enabled INTEGER NOT NULL DEFAULT 1);
CREATE TABLE snippets (
    id INTEGER PRIMARY KEY AUTOINCREMENT, "trigger" TEXT NOT NULL UNIQUE, expansion TEXT NOT NULL,
    is_dynamic INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE settings ("key" TEXT PRIMARY KEY, "value" TEXT NOT NULL);
ALTER TABLE app_profiles ADD COLUMN auto_apply_replacements INTEGER NOT NULL DEFAULT 1;
CREATE TABLE correction_tombstones (
    wrong TEXT NOT NULL, "right" TEXT NOT NULL, app_bundle_id TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL, PRIMARY KEY (wrong, "right", app_bundle_id));
CREATE TABLE vocabulary_tombstones (term TEXT NOT NULL PRIMARY KEY, created_at INTEGER NOT NULL);
ALTER TABLE app_profiles ADD COLUMN code_case TEXT NOT NULL DEFAULT 'snake';
PRAGMA user_version = 3;
)sql");
}

TEST(DbOpen, VersionThreeFileRunsStepsFourToSixAndKeepsItsRows) {
    TempDir tmp;
    const auto file = tmp.path() / "quorvel.sqlite";
    {
        SqlitePeer peer(file);
        build_version_3(peer);
        // A profile and a correction from before steps 5 and 6, and a
        // snippet the user made with the trigger step 4 would seed.
        peer.exec(R"sql(
INSERT INTO transcriptions (created_at, raw_text, cleaned_text, model, duration_ms, latency_ms, source)
    VALUES (10, 'r', 'c', 'm', 1, 1, 'dictation');
INSERT INTO corrections (transcription_id, wrong, "right", last_seen_at) VALUES (1, 'teh', 'the', 10);
INSERT INTO app_profiles (bundle_id, display_name, enabled, auto_apply_replacements, code_case)
    VALUES ('term', 'Terminal', 0, 0, 'kebab');
INSERT INTO snippets ("trigger", expansion, is_dynamic, created_at) VALUES ('insert date', 'my date', 0, 42);
)sql");
    }

    std::shared_ptr<Db> db;
    EXPECT_EQ(open_capturing(file.string(), &db),
              "[quorvel] DB migrated to v4\n"
              "[quorvel] DB migrated to v5\n"
              "[quorvel] DB migrated to v6\n");
    ASSERT_NE(db, nullptr);

    // The profile was inserted with enabled 0, auto_apply_replacements 0 and code_case 'kebab',
    // each different from its column default of 1, 1 and 'snake'. An upgrade that rebuilt the row
    // from defaults would therefore be noticed. Only phonetic_match was never given, so its true
    // value comes from the upgrade.
    auto stored = db->get_app_profile("term");
    ASSERT_TRUE(stored.ok()) << stored.message();
    ASSERT_TRUE(stored->has_value());
    EXPECT_TRUE((*stored)->phonetic_match);
    EXPECT_FALSE((*stored)->enabled);
    EXPECT_FALSE((*stored)->auto_apply_replacements);
    EXPECT_EQ((*stored)->code_case, "kebab");

    auto corrections = db->top_corrections_global(-1);
    ASSERT_TRUE(corrections.ok()) << corrections.message();
    ASSERT_EQ(corrections->size(), 1u);
    // The old row had no source at all, so "manual" is what the upgrade must give to corrections
    // that predate the column. The count of 1 is the old table's own default, carried over
    // unchanged.
    EXPECT_EQ(corrections->front().source, "manual");
    EXPECT_EQ(corrections->front().count, 1);

    auto snippets = db->list_snippets();
    ASSERT_TRUE(snippets.ok()) << snippets.message();
    // Four rows are the user's one plus three seeds. The trigger column is UNIQUE, so the seed for
    // "insert date" must give way without failing the step, and the user's expansion, flag and
    // creation time of 42 must survive. The expected positions follow the alphabetical order of
    // the triggers.
    ASSERT_EQ(snippets->size(), 4u);
    const SnippetRow& mine = snippets->front();
    EXPECT_EQ(mine.trigger, "insert date");
    EXPECT_EQ(mine.expansion, "my date");
    EXPECT_FALSE(mine.is_dynamic);
    EXPECT_EQ(mine.created_at, 42);
    EXPECT_EQ(snippets->at(1).trigger, "insert email signature");
    EXPECT_EQ(snippets->at(1).expansion, "Best,\n[your name]");
    EXPECT_EQ(snippets->at(2).trigger, "insert standup template");
    EXPECT_EQ(snippets->at(2).expansion, "Yesterday: \nToday: \nBlockers: ");
    EXPECT_EQ(snippets->at(3).trigger, "insert time");
    EXPECT_TRUE(snippets->at(3).is_dynamic);

    SqlitePeer peer(file);
    EXPECT_EQ(peer.integer("PRAGMA user_version"), 6);
}

TEST(DbOpen, StepOneTableAtVersionZeroFailsAndLeavesTheFileAlone) {
    TempDir tmp;
    const auto file = tmp.path() / "quorvel.sqlite";
    // The file has a table but no version, so it counts as version 0 and the open begins with step
    // 1, which cannot create a second snippets table.
    SqlitePeer(file).exec("CREATE TABLE snippets (mine TEXT); INSERT INTO snippets VALUES ('kept');");

    std::shared_ptr<Db> db;
    std::string error;
    // No line may be printed for a step that failed. Passing an error pointer makes the helper
    // hand back the message instead of recording a test failure.
    EXPECT_EQ(open_capturing(file.string(), &db, &error), "");
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(error, "table snippets already exists");

    SqlitePeer peer(file);
    EXPECT_EQ(peer.integer("PRAGMA user_version"), 0);
    // A failed step has to be undone as a whole: the version stays 0, no transcriptions table is
    // left behind, and the user's row is still readable. Otherwise the next open would meet a
    // half-built schema.
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'transcriptions'"), 0);
    EXPECT_EQ(peer.text("SELECT mine FROM snippets"), "kept");
}

TEST(DbOpen, MemoryDatabaseIsMigratedAndPrivateToItsHandle) {
    std::shared_ptr<Db> first;
    EXPECT_EQ(open_capturing(":memory:", &first), kAllSteps);
    ASSERT_NE(first, nullptr);
    expect_health(*first, 0, 0, 0, 0, 4);
    ASSERT_TRUE(first->upsert_app_profile(profile("a", "A")).ok());
    expect_health(*first, 0, 0, 0, 1, 4);

    // The first handle is still open and holds one profile at this point. The second open runs all
    // six steps again and reports 0 profiles, so the two handles cannot be sharing one in-memory
    // database.
    std::shared_ptr<Db> second;
    EXPECT_EQ(open_capturing(":memory:", &second), kAllSteps);
    ASSERT_NE(second, nullptr);
    expect_health(*second, 0, 0, 0, 0, 4);
}

TEST(DbWipe, EmptiesTheFiveTablesButKeepsTombstonesAndRowIds) {
    TempDir tmp;
    const auto file = tmp.path() / "quorvel.sqlite";
    std::shared_ptr<Db> db;
    open_capturing(file.string(), &db);
    ASSERT_NE(db, nullptr);
    SqlitePeer peer(file);
    // On a new file these two rows get ids 1 and 2. The corrections below refer to them by those
    // numbers, as transcription_id is a foreign key.
    peer.exec(R"sql(
INSERT INTO transcriptions (created_at, raw_text, cleaned_text, app_bundle_id, model, duration_ms, latency_ms, source)
    VALUES (10, 'r', 'c', 'editor', 'm', 1, 1, 'dictation'), (11, 'r', 'c', 'editor', 'm', 1, 1, 'dictation');
)sql");
    ASSERT_EQ(db->upsert_correction(1, "teh", "the", std::nullopt, std::nullopt, 10, "manual").value(), 1);
    ASSERT_EQ(db->upsert_correction(2, "recieve", "receive", std::nullopt, "editor", 10, "manual").value(), 1);
    ASSERT_TRUE(db->upsert_vocabulary("Quorvel", 1.0, "correction", std::nullopt, 10).ok());
    ASSERT_TRUE(db->upsert_vocabulary("Kubernetes", 1.0, "correction", std::nullopt, 10).ok());
    ASSERT_TRUE(db->upsert_app_profile(profile("editor", "Editor")).ok());
    // The lists are taken before anything is forgotten, because the test later offers the same
    // correction and the same term again and needs their exact fields after the rows are gone.
    auto corrections = db->top_corrections_global(-1).value();
    auto terms = db->top_vocab_combined(-1).value();
    ASSERT_TRUE(db->forget_correction(corrections.front().id, 20).ok());
    ASSERT_TRUE(db->forget_vocabulary(terms.front().id, 20).ok());
    const std::int64_t last_snippet = db->list_snippets().value().back().id;
    // Two corrections and two terms were added and one of each was forgotten, which leaves 1 and 1
    // beside the 2 transcriptions, 1 profile and 4 seeded snippets. Nonzero counts in all five
    // tables give the wipe something to remove from each.
    expect_health(*db, 2, 1, 1, 1, 4);

    ASSERT_TRUE(db->wipe_learning_data().ok());
    expect_health(*db, 0, 0, 0, 0, 0);
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM correction_tombstones"), 1);
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM vocabulary_tombstones"), 1);

    // Forgotten entries stay forgotten.
    peer.exec(R"sql(
INSERT INTO transcriptions (created_at, raw_text, cleaned_text, model, duration_ms, latency_ms, source)
    VALUES (30, 'r', 'c', 'm', 1, 1, 'dictation');
)sql");
    // The table was emptied, yet the new row gets id 3 after 1 and 2, because AUTOINCREMENT
    // remembers the highest id ever used. Resetting that counter in the wipe would give 1 here and
    // break the calls below that refer to transcription 3.
    EXPECT_EQ(peer.integer("SELECT MAX(id) FROM transcriptions"), 3);
    const auto& forgotten = corrections.front();
    // The same wrong text, right text and application are offered again, since those three form
    // the tombstone's key. The later time of 30 against 20 does not revive the pair: the answer is
    // 0, where a new pair gives 1.
    EXPECT_EQ(db->upsert_correction(3, forgotten.wrong, forgotten.right, std::nullopt, forgotten.app_bundle_id, 30,
                                    "manual")
                  .value(),
              0);
    // A forgotten term is not an error: the call succeeds but stores nothing, even with a higher
    // weight. The wipe had emptied the table, so the list must still be empty.
    ASSERT_TRUE(db->upsert_vocabulary(terms.front().term, 5.0, "correction", std::nullopt, 30).ok());
    EXPECT_TRUE(db->top_vocab_combined(-1).value().empty());

    // Row ids go on counting.
    auto next_snippet = db->upsert_snippet(SnippetRow{.trigger = "sig", .expansion = "Regards"}, 30);
    ASSERT_TRUE(next_snippet.ok()) << next_snippet.message();
    EXPECT_GT(next_snippet.value(), last_snippet);
    // An unrelated pair on the same transcription is accepted, which shows that the 0 above came
    // from the tombstone and not from the transcription id.
    ASSERT_EQ(db->upsert_correction(3, "a", "b", std::nullopt, std::nullopt, 30, "manual").value(), 1);
    EXPECT_GT(db->top_corrections_global(-1).value().front().id,
              std::max(corrections.front().id, corrections.back().id));
}

TEST(DbCount, RefusesEveryNameOutsideTheFiveWithoutTouchingTheConnection) {
    // A null connection shows that no statement is run for a refused name.
    for (const std::string name : {"settings", "Snippets", "snippets ", "", "snippets; DROP TABLE snippets",
                                   "correction_tombstones"}) {
        // The match is exact: another letter case, a trailing space or appended SQL is refused,
        // and so are real tables outside the five. The refused name is repeated unchanged in the
        // message.
        auto n = count(nullptr, name);
        ASSERT_FALSE(n.ok()) << name;
        EXPECT_EQ(n.message(), "unknown table: " + name);
    }
}

TEST(DbCount, CountsTheRowsOfAnAcceptedTable) {
    TempDir tmp;
    const auto file = tmp.path() / "quorvel.sqlite";
    std::shared_ptr<Db> db;
    open_capturing(file.string(), &db);
    ASSERT_NE(db, nullptr);
    SqlitePeer peer(file);
    // The first element spells out the pair type so that the list's type can be deduced; the bare
    // braces after it convert to that type. The 4 snippets are the seeds of a new store.
    for (const auto& [table, expected] : {std::pair<std::string, std::int64_t>{"snippets", 4},
                                          {"transcriptions", 0},
                                          {"corrections", 0},
                                          {"vocabulary", 0},
                                          {"app_profiles", 0}}) {
        auto n = count(peer.handle(), table);
        ASSERT_TRUE(n.ok()) << table << ": " << n.message();
        EXPECT_EQ(n.value(), expected) << table;
    }
}


// ---- closing ----

// While a file store is open, its writes sit in the write-ahead log beside
// it; closing writes them back, so the file alone holds everything and
// carries over to another machine or a backup.
TEST(DbClose, WritesEverythingIntoTheFileAndLeavesNoLog) {
    TempDir tmp;
    const auto file = tmp.path() / "quorvel.sqlite";
    std::shared_ptr<Db> db;
    open_capturing(file.string(), &db);
    ASSERT_TRUE(db);
    NewTranscription row;
    row.created_at = 1'700'000'000;
    row.raw_text = "kept after the close";
    row.cleaned_text = "Kept after the close.";
    row.model = "cloud";
    row.source = "hotkey";
    ASSERT_TRUE(db->insert_transcription(row));
    ASSERT_TRUE(db->upsert_vocabulary("Quorvel", 1.0, "manual", std::nullopt, 1'700'000'000));
    // This check gives the later one its meaning: had no log existed while the store was open, its
    // absence after the close would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(tmp.path() / "quorvel.sqlite-wal")) << "the writes wait in the log";

    // No peer is connected to the file yet. SQLite removes the log when the last connection
    // closes, so a second open connection here would keep the log files alive.
    const Status closed = db->close();
    ASSERT_TRUE(closed) << closed.message();
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "quorvel.sqlite-wal"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "quorvel.sqlite-shm"));

    // The file alone, copied where no log can follow it, holds the rows.
    const auto copy = tmp.path() / "backup.sqlite";
    std::filesystem::copy_file(file, copy);
    SqlitePeer peer(copy);
    EXPECT_EQ(peer.text("SELECT cleaned_text FROM transcriptions"), "Kept after the close.");
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM vocabulary WHERE term = 'Quorvel'"), 1);
    EXPECT_EQ(peer.integer("PRAGMA user_version"), 6);
}

// Threads still running at exit (a dictation being logged, the watcher)
// hear an error instead of touching a closed connection.
TEST(DbClose, EveryLaterCallAnswersThatTheStoreIsClosed) {
    // Both kinds of store are closed and then called again through a handle that is still held, so
    // the object outlives its connection. Even a second close must answer with the closed message.
    for (const char* where : {"file", ":memory:"}) {
        SCOPED_TRACE(where);
        TempDir tmp;
        std::shared_ptr<Db> db;
        open_capturing(std::string(where) == "file" ? (tmp.path() / "quorvel.sqlite").string() : where, &db);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->close());

        const Status again = db->close();
        EXPECT_EQ(again.message(), Db::kClosedMessage);
        EXPECT_EQ(db->health().message(), Db::kClosedMessage);
        EXPECT_EQ(db->list_snippets().message(), Db::kClosedMessage);
        NewTranscription row;
        row.raw_text = "late";
        row.cleaned_text = "Late.";
        EXPECT_EQ(db->insert_transcription(row).message(), Db::kClosedMessage);
        EXPECT_EQ(db->find_recent_match("late", std::nullopt, 0.6, 0, 50).message(), Db::kClosedMessage);
        EXPECT_EQ(db->wipe_learning_data().message(), Db::kClosedMessage);
    }
}

// A dictation that logs its row while the program quits: the row is either
// in the file or refused, never half written, and the close still succeeds.
TEST(DbClose, CallsRacingTheCloseEitherFinishOrAreRefused) {
    TempDir tmp;
    const auto file = tmp.path() / "quorvel.sqlite";
    std::shared_ptr<Db> db;
    open_capturing(file.string(), &db);
    ASSERT_TRUE(db);
    std::atomic<int> stored{0};
    std::atomic<bool> refused{false};
    std::thread writer([&] {
        // The loop normally ends at the first refusal. The limit only keeps the thread from
        // running forever if the close never makes an insert fail.
        for (int i = 0; i < 100000 && !refused; ++i) {
            NewTranscription row;
            row.created_at = 1'700'000'000 + i;
            row.raw_text = "row " + std::to_string(i);
            row.cleaned_text = row.raw_text;
            auto id = db->insert_transcription(row);
            if (id) {
                ++stored;
            } else {
                EXPECT_EQ(id.message(), Db::kClosedMessage);
                refused = true;
            }
        }
    });
    // Waiting for 20 stored rows makes sure the writer is in full flow when the close arrives,
    // rather than not yet started.
    ASSERT_TRUE(test::wait_until([&] { return stored.load() >= 20; }, test::kEventLimit));
    const Status closed = db->close();
    // The join comes before the ASSERT on the close, because leaving the test with a joinable
    // thread would terminate the program. The stored count is also final only once the writer has
    // ended.
    writer.join();
    ASSERT_TRUE(closed) << closed.message();
    EXPECT_TRUE(refused.load());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "quorvel.sqlite-wal"));
    SqlitePeer peer(file);
    // Equality checks both directions: a row reported as stored but lost would make the file's
    // count too low, and a row refused but written would make it too high.
    EXPECT_EQ(peer.integer("SELECT COUNT(*) FROM transcriptions"), stored.load());
}

}  // namespace
}  // namespace quorvel
