// Dictation history and the usage statistics computed from it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "learning/similar.hpp"
#include "support/sqlite_peer.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace {

using quorvel::Db;
using quorvel::NewTranscription;
using quorvel::test::SqlitePeer;

// Seconds in a day. The zones pinned below are fixed offsets without daylight saving, so their
// local days have this length too.
constexpr std::int64_t kDay = 86400;

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and
// database. dir_ is declared before db_ because members are destroyed in reverse order: the
// fixture lets go of the database before the directory object goes away.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Db::open(dir_.path());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use db_
        // without checking it.
        ASSERT_TRUE(opened) << opened.message();
        db_ = opened.value();
    }

    // Db::open takes the directory, while SqlitePeer takes the database file inside it. Tests use
    // this path to check stored columns with plain SQL, independent of the Db methods under test.
    std::filesystem::path file() const { return dir_.path() / "quorvel.sqlite"; }

    // One dictation with defaults, so a test sets just the fields it cares about. The default for
    // created_at is evaluated anew for each Row, and an unset app or title is stored as NULL.
    struct Row {
        std::string cleaned = "some dictated text";
        std::int64_t created_at = quorvel::now();
        std::optional<std::string> app;
        std::optional<std::string> title;
        std::int64_t duration_ms = 1000;
        std::int64_t latency_ms = 100;
    };

    // Inserts the row with the same text as raw and cleaned and without an audio path.
    // GoogleTest's ASSERT macros need a void function, so a failed insert is recorded with EXPECT
    // and answered with -1, and the calling test carries on.
    std::int64_t add(const Row& r) {
        NewTranscription t;
        t.created_at = r.created_at;
        t.raw_text = r.cleaned;
        t.cleaned_text = r.cleaned;
        t.app_bundle_id = r.app;
        t.app_title = r.title;
        t.model = "saaras:v3";
        t.duration_ms = r.duration_ms;
        t.latency_ms = r.latency_ms;
        t.source = "local";
        auto id = db_->insert_transcription(t);
        EXPECT_TRUE(id) << id.message();
        return id ? id.value() : -1;
    }

    // Shorthand for tests where just text, application and time matter. The default time is read
    // at each call, so such a row falls inside windows that reach back from now.
    std::int64_t add_text(const std::string& cleaned, std::optional<std::string> app = std::nullopt,
                          std::int64_t created_at = quorvel::now()) {
        Row r;
        r.cleaned = cleaned;
        r.app = std::move(app);
        r.created_at = created_at;
        return add(r);
    }

    // Loops call this between cases so the totals of one case do not include the rows of the one
    // before. A failed ASSERT here returns from wipe() alone; the calling test continues, though
    // it is marked as failed.
    void wipe() { ASSERT_TRUE(db_->wipe_learning_data()); }

    quorvel::test::TempDir dir_;
    std::shared_ptr<Db> db_;
};

// Pins the process time zone for one test and puts the old one back.
class PinnedTimeZone {
public:
    // TZ belongs to the whole process, so the old value is copied into a string before setenv can
    // replace the text that getenv points to. Until tzset runs, the C library may keep using the
    // zone it read earlier.
    explicit PinnedTimeZone(const std::string& tz) {
        if (const char* old = std::getenv("TZ"); old != nullptr) {
            old_ = old;
        }
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    // A variable that was unset before is removed again rather than set to an empty string, which
    // is a different state. The second tzset makes the C library take up the restored value.
    ~PinnedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore the zone a second time when it is destroyed, possibly in the middle of
    // another test.
    PinnedTimeZone(const PinnedTimeZone&) = delete;
    PinnedTimeZone& operator=(const PinnedTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

// A POSIX zone `minutes_east` minutes ahead of UTC, needing no zone database.
std::string fixed_zone(int minutes_east) {
    // POSIX counts offsets as positive to the west, so the sign is flipped. The minus is written
    // separately because hours and minutes come from the absolute value: 330 gives "QRV-5:30", and
    // -210 gives "QRV3:30".
    const int west = -minutes_east;
    const int a = west < 0 ? -west : west;
    return std::string("QRV") + (west < 0 ? "-" : "") + std::to_string(a / 60) + ":" + std::to_string(a % 60);
}

// The calendar date of a Unix time shifted by a fixed offset, worked out
// without the C library's time zone handling.
std::string date_at(std::int64_t unix_seconds, int minutes_east) {
    // Shifting the instant and then reading it as UTC yields the local date. With 330 minutes,
    // 18:30 UTC moves to 00:00 of the next day. This gives the tests an expected date that does
    // not depend on TZ.
    const std::time_t t = static_cast<std::time_t>(unix_seconds + std::int64_t{minutes_east} * 60);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// ---- insert_transcription and set_final_text ----

TEST_F(HistoryTest, InsertStoresEveryFieldAndAnswersIncreasingIds) {
    NewTranscription t;
    t.created_at = 1700000000;
    t.audio_path = dir_.path() / "audio" / "1700000000000.wav";
    t.raw_text = "raw words";
    t.cleaned_text = "Clean words.";
    t.app_bundle_id = "firefox";
    t.app_title = "Mail - Firefox";
    t.model = "saaras:v3";
    t.duration_ms = 1234;
    t.latency_ms = 56;
    t.source = "local";
    auto first = db_->insert_transcription(t);
    ASSERT_TRUE(first) << first.message();

    // A second connection to the same file sees committed data, so this also shows that the insert
    // was finished when the call returned.
    SqlitePeer raw(file());
    // In SQL, joining with NULL gives NULL, so a single column left empty would wipe out the whole
    // string and fail the comparison. The last piece is 1 when final_text is NULL, as it must be
    // before set_final_text runs.
    const std::string cols =
        "SELECT created_at || '|' || audio_path || '|' || raw_text || '|' || cleaned_text || '|' || app_bundle_id "
        "|| '|' || app_title || '|' || model || '|' || duration_ms || '|' || latency_ms || '|' || source || '|' || "
        "(final_text IS NULL) FROM transcriptions WHERE id = " + std::to_string(first.value());
    EXPECT_EQ(raw.text(cols), "1700000000|" + t.audio_path->string() +
                                                 "|raw words|Clean words.|firefox|Mail - Firefox|saaras:v3|1234|56|"
                                                 "local|1");

    // Absent optional values are stored as NULL.
    NewTranscription bare = t;
    bare.audio_path.reset();
    bare.app_bundle_id.reset();
    bare.app_title.reset();
    auto second = db_->insert_transcription(bare);
    ASSERT_TRUE(second);
    // The second id has to be larger, but it need not be the next number.
    EXPECT_GT(second.value(), first.value());
    EXPECT_EQ(raw.integer("SELECT audio_path IS NULL AND app_bundle_id IS NULL AND app_title IS NULL "
                          "FROM transcriptions WHERE id = " + std::to_string(second.value())),
              1);
}

TEST_F(HistoryTest, AudioPathThatIsNotUtf8IsStoredAsNull) {
    NewTranscription t;
    t.created_at = 1;
    // The bytes FF and FE never occur in valid UTF-8, but a POSIX path may hold them. The insert
    // must still succeed and keep the other columns; just the path is given up.
    t.audio_path = std::filesystem::path(std::string("/tmp/clip-\xFF\xFE.wav"));
    t.cleaned_text = "text";
    t.model = "m";
    t.source = "local";
    auto id = db_->insert_transcription(t);
    ASSERT_TRUE(id) << id.message();
    SqlitePeer raw(file());
    const std::string where = " FROM transcriptions WHERE id = " + std::to_string(id.value());
    EXPECT_EQ(raw.text("SELECT audio_path" + where), std::nullopt);
    EXPECT_EQ(raw.text("SELECT cleaned_text" + where), "text");
}

TEST_F(HistoryTest, SetFinalTextStoresTheTextUnchangedAndIgnoresMissingIds) {
    const std::int64_t id = add_text("hello world");
    SqlitePeer raw(file());
    const std::string final_sql = "SELECT final_text FROM transcriptions WHERE id = " + std::to_string(id);

    ASSERT_TRUE(db_->set_final_text(id, "  Hello, world!  "));
    EXPECT_EQ(raw.text(final_sql), "  Hello, world!  ");
    // An empty final text is stored as an empty string, not as NULL. The difference matters to the
    // statistics, where an empty text counts as an edit and a missing one does not.
    ASSERT_TRUE(db_->set_final_text(id, ""));
    EXPECT_EQ(raw.text(final_sql), "");

    // An unknown id is not an error: the call succeeds without changing anything. The count below
    // rules out both a changed existing row and a newly created one, and the health count confirms
    // that the single row remains.
    EXPECT_TRUE(db_->set_final_text(id + 1000, "nobody"));
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM transcriptions WHERE final_text = 'nobody' OR id = " +
                          std::to_string(id + 1000)),
              0);
    EXPECT_EQ(db_->health()->transcriptions, 1);
}

// ---- the two shared measures, through every statistic ----

TEST_F(HistoryTest, WordCountOnlySplitsOnBlanks) {
    struct Case {
        const char* cleaned;
        std::int64_t words;
    };
    // Blanks are trimmed at both ends first, then the remaining ones are counted and one is added.
    // "  a b  c " becomes "a b  c" with three blanks, hence 4. A text that is empty after trimming
    // has no words. A lone line feed survives the trimming and has no blanks, hence 1.
    const Case cases[] = {
        {"", 0},
        {"    ", 0},
        {"hello", 1},
        {"  hello  ", 1},
        {"two words", 2},
        {"two  words", 3},          // each blank of a run counts
        {"two\nlines", 1},          // line breaks separate nothing
        {"tab\tseparated", 1},      // neither do tabs
        {"\n", 1},                  // and a line break alone is a word
        {"  a b  c ", 4},
        {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 d\xC3\xBCnya", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cleaned text '" << c.cleaned << "'");
        wipe();
        // The application name is needed because app_breakdown leaves out rows without one, and
        // the size check below would then fail.
        add_text(c.cleaned, "editor");

        // The same row is measured through three statistics, which must agree on what a word is. A
        // change to the counting in one of them would show up here.
        auto window = db_->usage_window(0);
        ASSERT_TRUE(window) << window.message();
        EXPECT_EQ(window->words, c.words);

        // A negative limit means no limit; 0 would return an empty list.
        auto apps = db_->app_breakdown(0, -1);
        ASSERT_TRUE(apps) << apps.message();
        ASSERT_EQ(apps->size(), 1u);
        EXPECT_EQ(apps->front().words, c.words);

        auto days = db_->daily_buckets(1);
        ASSERT_TRUE(days) << days.message();
        ASSERT_EQ(days->size(), 1u);
        EXPECT_EQ(days->front().words, c.words);
    }
}

// The store counts words in one pass; its answer must equal the blank-count
// formula evaluated by SQLite's own string functions, also for texts with
// NUL bytes or broken UTF-8, where length() stops early or counts bytes.
TEST_F(HistoryTest, WordCountEqualsTheBlankCountFormula) {
    // The texts with NUL bytes are given with an explicit length, since a std::string built from a
    // plain literal would end at the first NUL. The others break UTF-8 by splitting a character
    // with a blank, cutting it short or starting with a continuation byte.
    const std::string cases[] = {
        std::string("a b"),
        std::string("a\0 b c", 6),
        std::string(" \0 ", 3),
        std::string("\0", 1),
        std::string("x  \0", 4),
        "\xC3 \xA9 x",
        "\xA9 \xA9",
        "a \xF0\x9F",
        "\xE2\x82 \xAC\xAC  b ",
        "  caf\xC3\xA9 au  lait ",
    };
    SqlitePeer raw(file());
    for (const std::string& text : cases) {
        SCOPED_TRACE(::testing::Message() << "text of " << text.size() << " bytes: " << ::testing::PrintToString(text));
        wipe();
        add_text(text);
        // The expected value is computed from the stored row itself; after wipe() there is just
        // this one. For the last case the trimmed text has 13 characters and 10 without blanks, so
        // 13 - 10 + 1 = 4, counting both blanks of the double one.
        const std::int64_t expected = raw.integer(
            "SELECT (CASE WHEN TRIM(cleaned_text) = '' THEN 0 ELSE "
            "(LENGTH(TRIM(cleaned_text)) - LENGTH(REPLACE(TRIM(cleaned_text), ' ', '')) + 1) END) "
            "FROM transcriptions");
        auto window = db_->usage_window(0);
        ASSERT_TRUE(window) << window.message();
        EXPECT_EQ(window->words, expected);
    }
}

TEST_F(HistoryTest, EditedMeansAFinalTextThatDiffersBeyondOuterBlanks) {
    struct Case {
        const char* cleaned;
        std::optional<std::string> final_text;
        bool edited;
    };
    const Case cases[] = {
        {"hello world", std::nullopt, false},
        {"hello world", "hello world", false},
        {"hello world", "  hello world ", false},
        {"  hello world", "hello world", false},
        {"hello world", "Hello world", true},   // case counts
        {"hello world", "hello  world", true},  // inner blanks count
        {"hello world", "hello world\n", true}, // only blanks are trimmed
        {"hello world", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "'" << c.cleaned << "' -> '" << c.final_text.value_or("<none>") << "'");
        wipe();
        const std::int64_t id = add_text(c.cleaned);
        // Without a final text the column stays NULL, which is the state of a dictation nobody has
        // reported back on.
        if (c.final_text) {
            ASSERT_TRUE(db_->set_final_text(id, *c.final_text));
        }
        auto window = db_->usage_window(0);
        ASSERT_TRUE(window);
        // There is one row, so the count of edits is 0 or 1 and the daily rate is exactly 0.0 or
        // 1.0. Both statistics must use the same idea of an edit, and the rate can be compared
        // without a tolerance.
        EXPECT_EQ(window->edited, c.edited ? 1 : 0);
        auto days = db_->daily_buckets(1);
        ASSERT_TRUE(days);
        ASSERT_EQ(days->size(), 1u);
        EXPECT_EQ(days->front().edit_rate, c.edited ? 1.0 : 0.0);
    }
}

// ---- usage_window ----

TEST_F(HistoryTest, UsageWindowSumsRowsFromSinceOn) {
    // One Row is changed and inserted three times. Each add() copies the values into a new record,
    // so later changes do not touch rows already stored.
    Row r;
    r.cleaned = "one two three";
    r.created_at = 1000;
    r.duration_ms = 1500;
    r.latency_ms = 1;
    add(r);  // outside the window below
    r.created_at = 2000;
    r.cleaned = "four five";
    r.duration_ms = 2000;
    r.latency_ms = 1;
    const std::int64_t edited = add(r);
    r.created_at = 3000;
    r.cleaned = "six";
    r.duration_ms = 500;
    r.latency_ms = 2;
    add(r);
    ASSERT_TRUE(db_->set_final_text(edited, "four 5"));

    auto w = db_->usage_window(2000);  // a row at exactly `since` counts
    ASSERT_TRUE(w) << w.message();
    // Just the rows at 2000 and 3000 count: 2 + 1 words and 2000 + 500 ms. The latencies 1 and 2
    // average to 1.5, which is cut to 1.
    EXPECT_EQ(w->words, 3);
    EXPECT_EQ(w->dictations, 2);
    EXPECT_EQ(w->duration_ms_total, 2500);
    EXPECT_EQ(w->edited, 1);
    EXPECT_EQ(w->avg_latency_ms, 1);  // 1.5 loses its fraction

    auto all = db_->usage_window(0);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->dictations, 3);
    EXPECT_EQ(all->words, 6);

    // This window starts one second after the newest row. SQL's SUM and AVG give NULL when there
    // are no rows, yet the caller must get zeros and not an error.
    auto none = db_->usage_window(3001);
    ASSERT_TRUE(none) << none.message();
    EXPECT_EQ(none->words, 0);
    EXPECT_EQ(none->dictations, 0);
    EXPECT_EQ(none->duration_ms_total, 0);
    EXPECT_EQ(none->edited, 0);
    EXPECT_EQ(none->avg_latency_ms, 0);
}

// ---- daily_buckets ----

TEST_F(HistoryTest, DailyBucketsWithoutDaysIsEmptyEvenWithRows) {
    add_text("recent words");
    // INT64_MIN is the extreme case: multiplied by the seconds of a day it no longer fits in 64
    // bits, and the answer must still be an empty list.
    for (const std::int64_t days : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
        auto buckets = db_->daily_buckets(days);
        ASSERT_TRUE(buckets) << buckets.message();
        EXPECT_TRUE(buckets->empty()) << days;
    }
}

// Rows a minute either side of yesterday's local midnight land on the two
// local dates, whatever the zone; in the offset zones those differ from
// the UTC dates of the same instants. Offsets of half and three quarters of
// an hour put local midnight inside a UTC hour.
TEST_F(HistoryTest, DailyBucketsGroupByLocalDate) {
    for (const int minutes_east : {0, 5 * 60, -8 * 60, 5 * 60 + 30, 5 * 60 + 45, -(3 * 60 + 30)}) {
        SCOPED_TRACE(::testing::Message() << "UTC offset " << minutes_east << " min");
        // The zone has to be in place before the query groups rows by local date. It is restored
        // at the end of each round, so the next offset starts from the original setting.
        PinnedTimeZone zone(fixed_zone(minutes_east));
        wipe();
        const std::int64_t now = quorvel::now();
        const std::int64_t offset = std::int64_t{minutes_east} * 60;
        // Shift to local time, cut down to a whole day, then shift back. For now = 100000 and an
        // offset of 19800: 119800 / 86400 is 1, so local midnight is 86400 - 19800 = 66600.
        // Without the last step the result would be a local reading, not a Unix time.
        const std::int64_t today_start = (now + offset) / kDay * kDay - offset;
        const std::int64_t yesterday_start = today_start - kDay;

        add_text("before midnight", std::nullopt, yesterday_start - 60);
        add_text("just before", std::nullopt, yesterday_start - 1);
        add_text("after midnight here", std::nullopt, yesterday_start);
        const std::int64_t edited = add_text("after midnight again", std::nullopt, yesterday_start + 120);
        ASSERT_TRUE(db_->set_final_text(edited, "changed"));
        // This row lies ten minutes beyond the three days asked for below. The row before
        // yesterday's midnight is at most two days and a minute old, so it stays inside at any
        // time of day.
        add_text("far too old", std::nullopt, now - 3 * kDay - 600);

        auto buckets = db_->daily_buckets(3);
        ASSERT_TRUE(buckets) << buckets.message();
        // Days without dictations get no bucket: today lies in the window but has no rows. The
        // buckets run from the oldest date to the newest.
        ASSERT_EQ(buckets->size(), 2u);
        EXPECT_EQ((*buckets)[0].date, date_at(yesterday_start - 1, minutes_east));
        EXPECT_EQ((*buckets)[0].words, 4);
        EXPECT_EQ((*buckets)[0].dictations, 2);
        EXPECT_EQ((*buckets)[0].edit_rate, 0.0);
        EXPECT_EQ((*buckets)[1].date, date_at(yesterday_start, minutes_east));
        // Both texts have three words, so 6. One of the two rows was changed afterwards, which
        // makes the rate 1 / 2.
        EXPECT_EQ((*buckets)[1].words, 6);
        EXPECT_EQ((*buckets)[1].dictations, 2);
        EXPECT_EQ((*buckets)[1].edit_rate, 0.5);
    }
}

// The window is `days` times 24 hours back from now, not aligned to
// midnight: with one day it spans yesterday and today.
TEST_F(HistoryTest, DailyBucketsWindowIsNotAlignedToMidnight) {
    // A zone where it is around noon now keeps both rows clear of midnight.
    const std::int64_t now = quorvel::now();
    // If it is 03:xx UTC, the offset is 9 hours east; at 23:xx it is 11 hours west. Both put the
    // local time at 12:xx, so neither a day back nor a minute more or less crosses midnight.
    const int utc_hour = static_cast<int>(now % kDay / 3600);
    const int minutes_east = (12 - utc_hour) * 60;
    PinnedTimeZone zone(fixed_zone(minutes_east));

    // The two rows lie a minute either side of the window's start. The store reads the clock later
    // than this test does, which moves the start forward, so the inner row needs that minute to
    // stay inside on a slow run.
    add_text("just outside", std::nullopt, now - kDay - 60);
    add_text("a day ago", std::nullopt, now - kDay + 60);
    add_text("one", std::nullopt, now);
    add_text("two", std::nullopt, now);
    add_text("edited", std::nullopt, now);
    // Of the four rows stamped now, this is the one with a different final text, hence 1 / 4 =
    // 0.25 below. The row whose text is "edited" has no final text and does not count.
    ASSERT_TRUE(db_->set_final_text(add_text("three", std::nullopt, now), "3"));

    auto buckets = db_->daily_buckets(1);
    ASSERT_TRUE(buckets) << buckets.message();
    ASSERT_EQ(buckets->size(), 2u);
    EXPECT_EQ((*buckets)[0].date, date_at(now - kDay, minutes_east));
    EXPECT_EQ((*buckets)[0].dictations, 1);
    EXPECT_EQ((*buckets)[1].date, date_at(now, minutes_east));
    EXPECT_EQ((*buckets)[1].dictations, 4);
    EXPECT_EQ((*buckets)[1].edit_rate, 0.25);
}

// ---- app_breakdown ----

TEST_F(HistoryTest, AppBreakdownRanksAppsAndNamesThem) {
    const std::int64_t since = 10000;
    // Rows get their ids in the order of these calls, whatever created_at says. The test relies on
    // this: a row can be the newest by id and still lie before the window.
    auto row = [&](const char* text, std::optional<std::string> app, std::optional<std::string> title,
                   std::int64_t created_at) {
        Row r;
        r.cleaned = text;
        r.app = std::move(app);
        r.title = std::move(title);
        r.created_at = created_at;
        add(r);
    };
    // "slack": a profile, whose name wins over newer titles.
    row("a b c d e", "slack", "Slack - general", since);
    row("f", "slack", "Slack - random", since + 10);
    // "code": the newest title by id counts, even from outside the window.
    row("one two three four", "code", "main.cpp - Code", since + 1);
    // A newer row without a title does not hide the titles of other rows.
    row("five six", "code", std::nullopt, since + 2);
    row("older row", "code", "notes.md - Code", since - 500);
    // "term": no title anywhere, so the key stands in.
    row("x y z w v u", "term", std::nullopt, since + 3);
    // "mail": fewer words than "term" and "code"; its newest title by id
    // comes from a row before the window.
    row("hi", "mail", "Inbox", since + 4);
    // Rows without an application never appear.
    row("many many many many many many many many", std::nullopt, "Untitled", since + 5);
    // An empty application name is treated like a missing one. This row and the one above have 8
    // words each, so they would lead the ranking if they were counted.
    row("many many many many many many many many", "", "Empty", since + 5);
    // Outside the window.
    row("old old old old old old old old old old", "mail", "Old inbox", since - 1);

    SqlitePeer raw(file());
    // The profile is written directly with SQL, naming just two columns. It is added after the
    // dictations, so its name is looked up at query time.
    raw.exec("INSERT INTO app_profiles (bundle_id, display_name) VALUES ('slack', 'Team Chat')");

    auto all = db_->app_breakdown(since, -1);
    ASSERT_TRUE(all) << all.message();
    ASSERT_EQ(all->size(), 4u);
    // "code" and "slack" both have 6 words; "term" too, with fewer rows.
    EXPECT_EQ((*all)[0].words, 6);
    // Words decide first, then the number of dictations. "slack" has 5 + 1 and "code" 4 + 2 words
    // in two rows each, while "term" reaches 6 in a single row and so comes third.
    EXPECT_EQ((*all)[0].dictations, 2);
    EXPECT_EQ((*all)[1].words, 6);
    EXPECT_EQ((*all)[1].dictations, 2);
    EXPECT_EQ((*all)[2].bundle_id, "term");
    EXPECT_EQ((*all)[2].display_name, "term");
    EXPECT_EQ((*all)[2].dictations, 1);
    EXPECT_EQ((*all)[3].bundle_id, "mail");
    EXPECT_EQ((*all)[3].display_name, "Old inbox");
    EXPECT_EQ((*all)[3].words, 1);
    // The first two are equal in words and dictations, so either order is accepted and each is
    // recognised by its bundle_id.
    for (const auto& a : {(*all)[0], (*all)[1]}) {
        if (a.bundle_id == "slack") {
            EXPECT_EQ(a.display_name, "Team Chat");
        } else {
            EXPECT_EQ(a.bundle_id, "code");
            EXPECT_EQ(a.display_name, "notes.md - Code");
        }
    }

    auto none = db_->app_breakdown(since, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto top = db_->app_breakdown(since, 3);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 3u);
    EXPECT_EQ((*top)[2].bundle_id, "term");

    // From the start of time the old "mail" row makes it the first.
    auto ever = db_->app_breakdown(0, 1);
    ASSERT_TRUE(ever);
    ASSERT_EQ(ever->size(), 1u);
    EXPECT_EQ(ever->front().bundle_id, "mail");
    // With the old row included, "mail" has 1 + 10 words, ahead of the 8 that "code" reaches with
    // its older row.
    EXPECT_EQ(ever->front().words, 11);
    EXPECT_EQ(ever->front().display_name, "Old inbox");
}

// ---- find_recent_match ----

TEST_F(HistoryTest, RecentMatchTakesTheBestScoreAndTheNewestAmongEquals) {
    const std::int64_t now = quorvel::now();
    const std::int64_t older_same = add_text("send the report by friday", "mail", now - 30);
    const std::int64_t newer_same = add_text("send the report by friday", "mail", now - 20);
    add_text("something else entirely", "mail", now - 10);

    // The arguments after the text are the application, the lowest score accepted, the start of
    // the window and the number of rows to look at. The first two rows have the same text and
    // therefore the same score, so the later one must win.
    auto m = db_->find_recent_match("send the report by Friday", std::string("mail"), 0.6, now - 1800, 50);
    ASSERT_TRUE(m) << m.message();
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ((*m)->id, newer_same);
    EXPECT_NE((*m)->id, older_same);
    EXPECT_EQ((*m)->created_at, now - 20);
    EXPECT_EQ((*m)->cleaned_text, "send the report by friday");
    EXPECT_EQ((*m)->app_bundle_id, "mail");

    // A newer row that scores lower does not displace an older better one.
    add_text("send the report by monday", "mail", now - 5);
    // Without an application, rows of all applications are candidates. The text is now identical
    // to the two older rows, so recency must not outweigh their better score.
    auto again = db_->find_recent_match("send the report by friday", std::nullopt, 0.6, now - 1800, 50);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ((*again)->id, newer_same);
}

TEST_F(HistoryTest, RecentMatchLooksOnlyAtTheNewestRowsInTheWindow) {
    const std::int64_t now = quorvel::now();
    const std::int64_t exact = add_text("the quick brown fox", std::nullopt, now - 100);
    const std::int64_t close = add_text("the quick brown cat", std::nullopt, now - 50);
    add_text("unrelated words here", std::nullopt, now - 40);
    // The newest row by id, but from before the window.
    add_text("the quick brown fox", std::nullopt, now - 4000);

    // With the limit at two rows, the exact one is out of reach.
    auto limited = db_->find_recent_match("the quick brown fox", std::nullopt, 0.6, now - 1800, 2);
    // The two newest rows inside the window are the unrelated one and the "cat" one. The old row
    // with the highest id must not use up a place, or "cat" would be out of reach and there would
    // be no match.
    ASSERT_TRUE(limited);
    ASSERT_TRUE(limited->has_value());
    EXPECT_EQ((*limited)->id, close);

    // Three rows reach back to the exact text, and a negative limit removes the bound. The old row
    // has the same text and a higher id, so a missing window check would return it instead.
    for (const std::int64_t limit : {std::int64_t{3}, std::int64_t{-1}}) {
        auto m = db_->find_recent_match("the quick brown fox", std::nullopt, 0.6, now - 1800, limit);
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->has_value());
        EXPECT_EQ((*m)->id, exact) << limit;
    }

    auto zero = db_->find_recent_match("the quick brown fox", std::nullopt, 0.6, now - 1800, 0);
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->has_value());
}

TEST_F(HistoryTest, RecentMatchWithAnAppIgnoresOtherAppsAndRowsWithoutOne) {
    const std::int64_t now = quorvel::now();
    // The right application holds the weaker text on purpose. The three newer rows match exactly,
    // so the result would change if another application, a missing one or the spelling "Slack"
    // were let through.
    const std::int64_t mine = add_text("meeting moved to three", "slack", now - 60);
    add_text("meeting moved to three pm", "mail", now - 30);
    add_text("meeting moved to three pm", std::nullopt, now - 20);
    add_text("meeting moved to three pm", "Slack", now - 10);

    auto m = db_->find_recent_match("meeting moved to three pm", std::string("slack"), 0.6, now - 1800, 50);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ((*m)->id, mine);

    // When no row belongs to the application, the search does not fall back to the others. It
    // succeeds without a value.
    auto other = db_->find_recent_match("meeting moved to three pm", std::string("notes"), 0.6, now - 1800, 50);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_value());
}

TEST_F(HistoryTest, RecentMatchThresholdIsInclusiveAndMayLeaveNoMatch) {
    const std::int64_t now = quorvel::now();
    // "ab" against "abcd": 2 matches over 6 characters, which is also the
    // best any text of these lengths could score.
    const std::int64_t id = add_text("abcd", std::nullopt, now);
    // The threshold comes from the same function on the same texts, so it can equal the row's
    // score to the last bit. A rounded constant could not test the boundary.
    const double exact = quorvel::similar_ratio("ab", "abcd");

    auto at = db_->find_recent_match("ab", std::nullopt, exact, now - 1800, 50);
    ASSERT_TRUE(at);
    ASSERT_TRUE(at->has_value());
    EXPECT_EQ((*at)->id, id);

    // The next larger double is the smallest step above the score, and it must already exclude the
    // row.
    auto above = db_->find_recent_match("ab", std::nullopt, std::nextafter(exact, 1.0), now - 1800, 50);
    ASSERT_TRUE(above) << above.message();
    EXPECT_FALSE(above->has_value());

    auto unrelated = db_->find_recent_match("zzzz", std::nullopt, 0.6, now - 1800, 50);
    ASSERT_TRUE(unrelated);
    EXPECT_FALSE(unrelated->has_value());

    // An empty table is no error either: the call succeeds and holds no match.
    wipe();
    auto empty = db_->find_recent_match("ab", std::nullopt, 0.6, now - 1800, 50);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());
}

}  // namespace
