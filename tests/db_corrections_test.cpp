// Learned corrections and vocabulary: identities, tombstones, ranked lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "support/store_fixture.hpp"

namespace quorvel {
namespace {

using Opt = std::optional<std::string>;

// Tests act through db_, the store under test, and use peer_ for raw SQL: to plant rows the store
// would not write itself and to look at columns and tombstones its lists do not return.
class StoreTest : public test::StoreFixture {
protected:
    void SetUp() override {
        test::StoreFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the insert below would run on a fixture that was not fully set up.
        if (HasFatalFailure()) {
            return;
        }
        // Corrections need history rows to point at: ids 1 and 2.
        peer_->exec(R"sql(
INSERT INTO transcriptions (created_at, raw_text, cleaned_text, model, duration_ms, latency_ms, source)
    VALUES (1, 'r', 'c', 'm', 1, 1, 'dictation'), (2, 'r', 'c', 'm', 1, 1, 'dictation');
)sql");
    }

    // Teaches a correction from history row 1 with no context. Returns the count after the call: 1
    // for a new row, 2 or more for a repeat, 0 when a tombstone blocks it, and -1 on an error,
    // which matches none of the counts the tests expect.
    std::int64_t learn(const std::string& wrong, const std::string& right, const Opt& app, std::int64_t now = 100) {
        auto n = db_->upsert_correction(1, wrong, right, std::nullopt, app, now, "manual");
        EXPECT_TRUE(n.ok()) << n.message();
        return n.ok() ? n.value() : -1;
    }

    // The global corrections list covers rows of every application, and a limit of -1 means no
    // limit, so this is the whole table. On an error the failure is recorded and the result is
    // empty.
    std::vector<CorrectionRow> all_corrections() {
        auto rows = db_->top_corrections_global(-1);
        EXPECT_TRUE(rows.ok()) << rows.message();
        return rows.ok() ? rows.value() : std::vector<CorrectionRow>{};
    }

    // Uses the combined list because, unlike the one for corrections, the global vocabulary list
    // leaves out terms that belong to an application.
    std::vector<VocabularyRow> all_terms() {
        auto rows = db_->top_vocab_combined(-1);
        EXPECT_TRUE(rows.ok()) << rows.message();
        return rows.ok() ? rows.value() : std::vector<VocabularyRow>{};
    }
};

// Reduces rows to their texts in list order, so that a test can compare a ranking with a plain
// list of strings.
template <class Row>
std::vector<std::string> keys(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        // The two row types name their text field differently. The branch not taken is discarded
        // at compile time; an ordinary if would not compile for either type.
        if constexpr (std::is_same_v<Row, CorrectionRow>) {
            out.push_back(r.wrong);
        } else {
            out.push_back(r.term);
        }
    }
    return out;
}

// ---- corrections ----

using CorrectionsTest = StoreTest;

TEST_F(CorrectionsTest, RelearningRaisesTheCountAndKeepsWhatWasFirstTaught) {
    // The two calls differ in history id, context, time and source. Only the count and the
    // last-seen time follow the second call; the rest stays as first stored.
    ASSERT_EQ(db_->upsert_correction(1, "teh", "the", "in teh end", std::nullopt, 100, "manual").value(), 1);
    // The update does not look at the history id, so any id is accepted.
    ASSERT_EQ(db_->upsert_correction(999, "teh", "the", "other", std::nullopt, 200, "auto").value(), 2);

    auto rows = all_corrections();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].count, 2);
    EXPECT_EQ(rows[0].last_seen_at, 200);
    EXPECT_EQ(rows[0].context, Opt("in teh end"));
    EXPECT_EQ(rows[0].source, "manual");
    EXPECT_EQ(rows[0].app_bundle_id, std::nullopt);
    EXPECT_EQ(peer_->integer("SELECT transcription_id FROM corrections"), 1);
}

// A missing application and an empty one count as one identity when learning. Both orders are
// tried, since either form may be the one already stored.
TEST_F(CorrectionsTest, NoApplicationAndEmptyApplicationAreTheSameCorrection) {
    struct Case {
        const char* wrong;
        Opt first;
        Opt second;
    };
    for (const Case& c : {Case{"none-first", std::nullopt, ""}, Case{"empty-first", "", std::nullopt}}) {
        EXPECT_EQ(learn(c.wrong, "x", c.first), 1) << c.wrong;
        EXPECT_EQ(learn(c.wrong, "x", c.second), 2) << c.wrong;
    }
    auto rows = all_corrections();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        // The row keeps the application text it was first stored with.
        EXPECT_EQ(row.app_bundle_id, row.wrong == std::string("none-first") ? std::nullopt : Opt("")) << row.wrong;
    }
}

// Each call after the first changes the case of one letter in one of the three parts of the
// identity. A result of 1 each time shows that a new row was made and no existing count was
// raised.
TEST_F(CorrectionsTest, TextsCompareExactly) {
    EXPECT_EQ(learn("teh", "the", "A"), 1);
    EXPECT_EQ(learn("Teh", "the", "A"), 1);
    EXPECT_EQ(learn("teh", "The", "A"), 1);
    EXPECT_EQ(learn("teh", "the", "a"), 1);
    EXPECT_EQ(all_corrections().size(), 4u);
}

TEST_F(CorrectionsTest, ForgettingBlocksExactlyThatIdentity) {
    learn("teh", "the", "A");
    // Forgetting deletes the row and leaves a tombstone stamped with the time passed in, here 500.
    ASSERT_TRUE(db_->forget_correction(all_corrections().front().id, 500).ok());
    EXPECT_TRUE(all_corrections().empty());
    EXPECT_EQ(peer_->text("SELECT app_bundle_id || '|' || created_at FROM correction_tombstones"), "A|500");

    // A blocked correction is not an error: the call succeeds with count 0 and stores nothing.
    EXPECT_EQ(learn("teh", "the", "A"), 0);
    EXPECT_TRUE(all_corrections().empty());
    EXPECT_EQ(learn("teh", "the", "B"), 1);
    EXPECT_EQ(learn("teh", "the", std::nullopt), 1);

    // Forgetting the correction without an application blocks it for no
    // application and for the empty one, and for nothing else.
    auto global = db_->top_corrections_global(-1).value();
    // Rows for B and for no application are both in the list by now. Only the latter is forgotten,
    // so the checks below concern its tombstone alone.
    for (const auto& row : global) {
        if (!row.app_bundle_id) {
            ASSERT_TRUE(db_->forget_correction(row.id, 600).ok());
        }
    }
    EXPECT_EQ(learn("teh", "the", std::nullopt), 0);
    EXPECT_EQ(learn("teh", "the", ""), 0);
    EXPECT_EQ(learn("teh", "the", "C"), 1);
    // The tombstone stores a missing application as the empty text. One row therefore blocks both
    // forms.
    EXPECT_EQ(peer_->integer("SELECT COUNT(*) FROM correction_tombstones WHERE app_bundle_id = ''"), 1);
}

// The second call finds no row, so it has nothing to make a tombstone from and the time stays 500.
// An unknown id takes the same path.
TEST_F(CorrectionsTest, ForgettingAMissingIdOrTwiceSucceedsAndWritesNothing) {
    learn("teh", "the", std::nullopt);
    const std::int64_t id = all_corrections().front().id;
    ASSERT_TRUE(db_->forget_correction(id, 500).ok());
    ASSERT_TRUE(db_->forget_correction(id, 600).ok());
    ASSERT_TRUE(db_->forget_correction(12345, 600).ok());
    EXPECT_EQ(peer_->integer("SELECT COUNT(*) FROM correction_tombstones"), 1);
    EXPECT_EQ(peer_->integer("SELECT created_at FROM correction_tombstones"), 500);
}

TEST_F(CorrectionsTest, ForgettingAnAlreadyTombstonedEntryKeepsTheFirstTombstone) {
    // A row and its tombstone both present, as a forget that failed at its
    // delete leaves them.
    learn("teh", "the", "A");
    peer_->exec(R"sql(INSERT INTO correction_tombstones (wrong, "right", app_bundle_id, created_at)
                      VALUES ('teh', 'the', 'A', 5))sql");
    // The list does not filter by tombstones: a row that has one is still shown, and can still be
    // forgotten, until it is deleted.
    EXPECT_EQ(all_corrections().size(), 1u);
    ASSERT_TRUE(db_->forget_correction(all_corrections().front().id, 500).ok());
    EXPECT_TRUE(all_corrections().empty());
    // The tombstone already there must not make the call fail, or the row could never be deleted.
    // Its time of 5 also wins over the new 500.
    EXPECT_EQ(peer_->integer("SELECT created_at FROM correction_tombstones"), 5);
}

// Only history rows 1 and 2 exist. The id matters when a correction is first inserted, in contrast
// to a repeat, which accepts any id.
TEST_F(CorrectionsTest, ForeignKeyRefusesAnUnknownHistoryRow) {
    auto n = db_->upsert_correction(777, "teh", "the", std::nullopt, std::nullopt, 100, "manual");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.message(), "FOREIGN KEY constraint failed");
    EXPECT_TRUE(all_corrections().empty());
}

// Taking a failed lookup for "no such row" would insert a duplicate beside the damaged one, so the
// row count must stay at 1. SQLite allows the setup because a column's declared type does not stop
// it from storing text that is no number.
TEST_F(CorrectionsTest, AFailedLookupIsReportedAndNoSecondRowIsWritten) {
    // A stored count that is not an integer makes the lookup fail.
    peer_->exec(R"sql(INSERT INTO corrections (transcription_id, wrong, "right", "count", last_seen_at)
                      VALUES (1, 'teh', 'the', 'many', 1))sql");
    auto n = db_->upsert_correction(1, "teh", "the", std::nullopt, std::nullopt, 100, "manual");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.message(), "Invalid column type Text at index: 1, name: count");
    EXPECT_EQ(peer_->integer("SELECT COUNT(*) FROM corrections"), 1);
}

// The planted count is the largest 64-bit signed integer. SQLite turns an integer sum that
// overflows into a floating-point value, which would then no longer read back as an integer. The
// update is refused as a whole, so the last-seen time stays 1 too.
TEST_F(CorrectionsTest, ACountThatCannotRiseIsReportedAndLeftAsItWas) {
    peer_->exec(R"sql(INSERT INTO corrections (transcription_id, wrong, "right", "count", last_seen_at)
                      VALUES (1, 'teh', 'the', 9223372036854775807, 1))sql");
    auto n = db_->upsert_correction(1, "teh", "the", std::nullopt, std::nullopt, 100, "manual");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.message(), "correction count overflow");
    EXPECT_EQ(peer_->integer(R"sql(SELECT "count" FROM corrections)sql"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(peer_->integer("SELECT last_seen_at FROM corrections"), 1);
}

TEST_F(CorrectionsTest, AFailedReadWhileForgettingIsReportedAndWritesNothing) {
    // A stored text that is not text makes the read fail.
    peer_->exec(R"sql(INSERT INTO corrections (transcription_id, wrong, "right", last_seen_at)
                      VALUES (1, x'746568', 'the', 1))sql");
    // The id is fetched by raw SQL, which does not touch the damaged text column.
    const std::int64_t id = peer_->integer("SELECT id FROM corrections");
    auto st = db_->forget_correction(id, 500);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "Invalid column type Blob at index: 0, name: wrong");
    EXPECT_EQ(peer_->integer("SELECT COUNT(*) FROM corrections"), 1);
    // No tombstone may remain after the failed read, since the row it would stand for is still
    // there.
    EXPECT_EQ(peer_->integer("SELECT COUNT(*) FROM correction_tombstones"), 0);
}

// Count comes first: "twice" was last seen at 60 and still precedes "once-new", seen at 300. Among
// the rows with count 1 the later time wins, which gives 500, 450, 300, 100 in the global list.
TEST_F(CorrectionsTest, ListsRankByCountThenRecencyAndKeepAppsApart) {
    learn("once-old", "x", "A", 100);
    learn("once-new", "x", "A", 300);
    learn("twice", "x", "A", 50);
    learn("twice", "x", "A", 60);
    learn("global", "x", std::nullopt, 400);
    learn("global", "x", std::nullopt, 400);
    learn("global", "x", std::nullopt, 400);
    learn("empty-app", "x", "", 500);
    learn("other-app", "x", "B", 450);

    EXPECT_EQ(keys(db_->top_corrections_for_app("A", -1).value()),
              (std::vector<std::string>{"twice", "once-new", "once-old"}));
    // The lists do tell an empty application from a missing one: "global" was stored without an
    // application and does not appear here. The application name is also matched by exact case.
    EXPECT_EQ(keys(db_->top_corrections_for_app("", -1).value()), (std::vector<std::string>{"empty-app"}));
    EXPECT_TRUE(db_->top_corrections_for_app("a", -1).value().empty());
    EXPECT_EQ(keys(db_->top_corrections_global(-1).value()),
              (std::vector<std::string>{"global", "twice", "empty-app", "other-app", "once-new", "once-old"}));
}

TEST_F(CorrectionsTest, LimitsFollowSql) {
    for (const char* w : {"a", "b", "c"}) {
        learn(w, "x", "A");
    }
    struct Case {
        std::int64_t limit;
        std::size_t rows;
    };
    // As with LIMIT in SQLite, 0 gives no rows, a negative value gives all of them, and a value
    // beyond the table is no error.
    for (const Case c : {Case{0, 0}, Case{-1, 3}, Case{2, 2}, Case{10, 3}}) {
        EXPECT_EQ(db_->top_corrections_global(c.limit).value().size(), c.rows) << c.limit;
        EXPECT_EQ(db_->top_corrections_for_app("A", c.limit).value().size(), c.rows) << c.limit;
    }
}

// ---- vocabulary ----

using VocabularyTest = StoreTest;

// A repeat keeps the larger of the stored and the given weight: 2.0 stays after 1.0 and gives way
// to 3.5. The rise to 3.5 must not bring the new source or time with it.
TEST_F(VocabularyTest, WeightOnlyRisesAndFirstSourceAndTimeStay) {
    ASSERT_TRUE(db_->upsert_vocabulary("Quorvel", 2.0, "correction", std::nullopt, 100).ok());
    ASSERT_TRUE(db_->upsert_vocabulary("Quorvel", 1.0, "manual", std::nullopt, 200).ok());
    auto rows = all_terms();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].weight, 2.0);

    ASSERT_TRUE(db_->upsert_vocabulary("Quorvel", 3.5, "manual", std::nullopt, 300).ok());
    rows = all_terms();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].weight, 3.5);
    EXPECT_EQ(rows[0].source, "correction");
    EXPECT_EQ(rows[0].created_at, 100);
}

// The stored application changes only when it was missing and the second call names one. Once set,
// neither another application nor a missing one replaces it.
TEST_F(VocabularyTest, ATermMovesToAnApplicationOnlyFromNone) {
    struct Case {
        Opt first;
        Opt second;
        Opt stored;
    };
    const Case cases[] = {
        {std::nullopt, "A", "A"},
        {"A", "B", "A"},
        {"A", std::nullopt, "A"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "A", ""},  // the empty application is an application
    };
    std::int64_t i = 0;
    for (const Case& c : cases) {
        // All cases share one database, so each needs a term of its own. The numbers follow the
        // table, term0 to term4, and the lists below refer to them.
        const std::string term = "term" + std::to_string(i++);
        ASSERT_TRUE(db_->upsert_vocabulary(term, 1.0, "correction", c.first, 100).ok());
        ASSERT_TRUE(db_->upsert_vocabulary(term, 1.0, "correction", c.second, 200).ok());
        auto rows = all_terms();
        auto it = std::find_if(rows.begin(), rows.end(), [&](const VocabularyRow& r) { return r.term == term; });
        ASSERT_NE(it, rows.end());
        EXPECT_EQ(it->app_bundle_id, c.stored) << term;
    }
    // term0 moved to A: it left the global list.
    EXPECT_EQ(keys(db_->top_vocab_global(-1).value()), (std::vector<std::string>{"term3"}));
    EXPECT_EQ(keys(db_->top_vocab_for_app("A", -1).value()),
              (std::vector<std::string>{"term0", "term1", "term2"}));
    // The empty application has its own list, so term4 is missing from the global one above.
    EXPECT_EQ(keys(db_->top_vocab_for_app("", -1).value()), (std::vector<std::string>{"term4"}));
}

// Upper-case ASCII letters have smaller byte values than lower-case ones, so Zebra comes before
// apple. In UTF-8 the first byte of Ä is above all ASCII, which puts it last. A locale-aware or
// case-insensitive order would fail here.
TEST_F(VocabularyTest, EqualWeightsSortByByteOrder) {
    for (const char* term : {"banana", "apple", "Zebra", "Ärger", "Apple"}) {
        ASSERT_TRUE(db_->upsert_vocabulary(term, 1.0, "correction", std::nullopt, 100).ok());
    }
    // The heavier term shows that weight is compared before text: by bytes alone it would come
    // after banana.
    ASSERT_TRUE(db_->upsert_vocabulary("heavy", 9.0, "correction", std::nullopt, 100).ok());
    const std::vector<std::string> expected = {"heavy", "Apple", "Zebra", "apple", "banana", "Ärger"};
    EXPECT_EQ(keys(db_->top_vocab_combined(-1).value()), expected);
    EXPECT_EQ(keys(db_->top_vocab_global(-1).value()), expected);
}

TEST_F(VocabularyTest, ForgettingATermBlocksOnlyThatExactText) {
    ASSERT_TRUE(db_->upsert_vocabulary("Quorvel", 1.0, "correction", "A", 100).ok());
    ASSERT_TRUE(db_->upsert_vocabulary("quorvel", 1.0, "correction", "A", 100).ok());
    ASSERT_EQ(all_terms().size(), 2u);
    // Both terms have weight 1.0, so byte order decides and the capital Q comes first, which is
    // why a limit of 1 picks this term.
    const std::int64_t id = db_->top_vocab_for_app("A", 1).value().front().id;  // "Quorvel"
    ASSERT_TRUE(db_->forget_vocabulary(id, 500).ok());
    ASSERT_TRUE(db_->forget_vocabulary(id, 600).ok());     // already gone
    ASSERT_TRUE(db_->forget_vocabulary(99999, 600).ok());  // never existed

    // The blocked call still reports success, so only the list shows that nothing was stored.
    // Neither the higher weight nor the different application gets past the tombstone: it goes by
    // the text alone, whereas one for a correction also depends on the application.
    ASSERT_TRUE(db_->upsert_vocabulary("Quorvel", 5.0, "correction", std::nullopt, 700).ok());
    EXPECT_EQ(keys(all_terms()), (std::vector<std::string>{"quorvel"}));
    EXPECT_EQ(peer_->text("SELECT term || '|' || created_at FROM vocabulary_tombstones"), "Quorvel|500");
}

TEST_F(VocabularyTest, AFailedReadWhileForgettingIsReportedAndWritesNothing) {
    // SQLite keeps a blob literal as a blob even in a text column, so this row is stored but its
    // term cannot be read as text.
    peer_->exec("INSERT INTO vocabulary (term, source, created_at) VALUES (x'51', 'correction', 1)");
    auto st = db_->forget_vocabulary(peer_->integer("SELECT id FROM vocabulary"), 500);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "Invalid column type Blob at index: 0, name: term");
    EXPECT_EQ(peer_->integer("SELECT COUNT(*) FROM vocabulary"), 1);
    // The term is read before anything is written, so a failure leaves both tables as they were.
    EXPECT_EQ(peer_->integer("SELECT COUNT(*) FROM vocabulary_tombstones"), 0);
}

TEST_F(VocabularyTest, LimitsFollowSql) {
    for (const char* term : {"a", "b", "c"}) {
        ASSERT_TRUE(db_->upsert_vocabulary(term, 1.0, "correction", std::nullopt, 100).ok());
        // Each letter gives one term without an application and one for A: three in each list and
        // six combined.
        ASSERT_TRUE(db_->upsert_vocabulary(std::string(term) + "-app", 1.0, "correction", "A", 100).ok());
    }
    struct Case {
        std::int64_t limit;
        std::size_t rows;
        std::size_t combined;
    };
    // The combined limit applies to the merged list, not to each half: a limit of 2 gives two
    // rows, not four.
    for (const Case c : {Case{0, 0, 0}, Case{-1, 3, 6}, Case{2, 2, 2}}) {
        EXPECT_EQ(db_->top_vocab_global(c.limit).value().size(), c.rows) << c.limit;
        EXPECT_EQ(db_->top_vocab_for_app("A", c.limit).value().size(), c.rows) << c.limit;
        EXPECT_EQ(db_->top_vocab_combined(c.limit).value().size(), c.combined) << c.limit;
    }
}

}  // namespace
}  // namespace quorvel
