// Learning from a corrected dictation: final text, corrections, vocabulary.
#include "learning/apply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "support/store_fixture.hpp"

namespace quorvel {
namespace {

// Runs the learning step against a real store: db_ is the store handed to the code under test,
// while peer_ runs plain SQL beside it to read columns, clear tables and install triggers that
// make chosen writes fail.
class LearningTest : public test::StoreFixture {
protected:
    // Adds the history row a correction has to refer to and returns its id. The fixed time 1000
    // differs from the times the tests pass when learning, so the two cannot be mistaken for each
    // other.
    std::int64_t dictation(const std::string& cleaned, const std::optional<std::string>& app = "Slack") {
        return test::add_dictation(*db_, cleaned, app, 1000);
    }

    std::optional<std::string> final_text(std::int64_t id) {
        return peer_->text("SELECT final_text FROM transcriptions WHERE id = " + std::to_string(id));
    }

    // A failed read is recorded as a test failure and gives an empty list, so callers can check
    // the size without handling the error themselves.
    std::vector<CorrectionRow> corrections() {
        auto rows = db_->top_corrections_global(-1);
        EXPECT_TRUE(rows) << rows.message();
        return rows ? rows.value() : std::vector<CorrectionRow>{};
    }

    std::vector<VocabularyRow> vocabulary() {
        auto rows = db_->top_vocab_combined(-1);
        EXPECT_TRUE(rows) << rows.message();
        return rows ? rows.value() : std::vector<VocabularyRow>{};
    }
};

TEST_F(LearningTest, ReplacedNameBecomesCorrectionAndVocabulary) {
    const std::string cleaned = "please send the report to jon tomorrow morning at nine";
    const std::string fixed = "please send the report to John tomorrow morning at nine";
    const std::int64_t id = dictation(cleaned);
    auto n = apply_correction_pairs(*db_, id, cleaned, fixed, "Slack", 2000, "manual");
    ASSERT_TRUE(n) << n.message();
    EXPECT_EQ(n.value(), 1u);
    EXPECT_EQ(final_text(id), fixed);

    const auto rows = corrections();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].wrong, "jon");
    EXPECT_EQ(rows[0].right, "John");
    // The context is cut from the corrected text, not the dictated one: four words before the
    // change, so "please" drops out, and the four after it, which here reach the end.
    EXPECT_EQ(rows[0].context, "send the report to John tomorrow morning at nine");
    EXPECT_EQ(rows[0].app_bundle_id, "Slack");
    EXPECT_EQ(rows[0].count, 1);
    // The time passed to the call, not the dictation's own 1000.
    EXPECT_EQ(rows[0].last_seen_at, 2000);
    EXPECT_EQ(rows[0].source, "manual");

    auto terms = vocabulary();
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms[0].term, "John");
    EXPECT_EQ(terms[0].source, "correction");
    EXPECT_EQ(terms[0].app_bundle_id, "Slack");
    // The weight is the logarithm of one more than the count: count 1 gives ln 2, about 0.69, and
    // count 2 below gives ln 3, about 1.10.
    EXPECT_DOUBLE_EQ(terms[0].weight, std::log(2.0));

    // Learned a second time, from another dictation: count 2, weight ln 3.
    const std::int64_t again = dictation("ask jon about it");
    n = apply_correction_pairs(*db_, again, "ask jon about it", "ask John about it", "Slack", 3000, "auto");
    ASSERT_TRUE(n) << n.message();
    EXPECT_EQ(n.value(), 1u);
    EXPECT_EQ(corrections().at(0).count, 2);
    // The second call came in as "auto", yet the row keeps the source it was first stored with.
    EXPECT_EQ(corrections().at(0).source, "manual");
    terms = vocabulary();
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_DOUBLE_EQ(terms[0].weight, std::log(3.0));
}

TEST_F(LearningTest, WhatIsRecordedAndWhatIsPromoted) {
    // `recorded` is the number of pairs the call reports and `terms` the whole vocabulary
    // afterwards. They are separate because a pair can be stored without its new text becoming a
    // term.
    struct Case {
        const char* name;
        std::string cleaned;
        std::string fixed;
        std::uint32_t recorded;
        std::vector<std::string> terms;
    };
    // Neighbouring changed words form one pair, so "i phone" to "iPhone" counts 1, while "b" to
    // "X" and "d" to "Y", parted by an unchanged "c", count 2. Differences in case or punctuation
    // alone count 0, but an added accent counts. "New York" is stored as one pair and not
    // promoted, being two words.
    const std::vector<Case> cases = {
        {"same words", "hello, world.", "hello world", 0, {}},
        {"case only", "i went to new york", "I went to New York", 0, {}},
        {"deletion: stored, never promoted", "i think um we should go", "i think we should go", 1, {}},
        {"two short changes", "a b c d e", "a X c Y e", 2, {}},
        {"stop word", "send it to a friend", "send it to The friend", 1, {}},
        {"non-ASCII capital only", "i met emile", "i met Émile", 1, {}},
        {"two words", "i live in nyc", "i live in New York", 1, {}},
        {"iPhone", "my i phone broke", "my iPhone broke", 1, {"iPhone"}},
        {"Devanagari around a name", "मेरा नाम जॉन है", "मेरा नाम Kabir है", 1, {"Kabir"}},
        {"edit inside non-breaking spaces", "call\u00A0jon\u00A0now", "call\u00A0McDonald\u00A0now", 1, {"McDonald"}},
        {"everything removed", "scratch this", "", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case compares the full vocabulary, so terms left by the case before would break it.
        // The history rows may stay, as each case adds its own.
        peer_->exec("DELETE FROM corrections; DELETE FROM vocabulary;");
        const std::int64_t id = dictation(c.cleaned);
        auto n = apply_correction_pairs(*db_, id, c.cleaned, c.fixed, "Notes", 5, "manual");
        ASSERT_TRUE(n) << n.message();
        EXPECT_EQ(n.value(), c.recorded);
        // The final text is written even when no pair is recorded, and a text emptied by the user
        // is stored as an empty string, not as null.
        EXPECT_EQ(final_text(id), c.fixed);
        std::vector<std::string> terms;
        for (const auto& t : vocabulary()) {
            terms.push_back(t.term);
        }
        EXPECT_EQ(terms, c.terms);
    }
}

// Without an application both the correction and the term are stored with no application id,
// rather than an empty one.
TEST_F(LearningTest, GlobalWhenNoApplication) {
    const std::int64_t id = dictation("hi jon", std::nullopt);
    auto n = apply_correction_pairs(*db_, id, "hi jon", "hi Jonathan", std::nullopt, 7, "manual");
    ASSERT_TRUE(n) << n.message();
    ASSERT_EQ(corrections().size(), 1u);
    EXPECT_EQ(corrections()[0].app_bundle_id, std::nullopt);
    ASSERT_EQ(vocabulary().size(), 1u);
    EXPECT_EQ(vocabulary()[0].app_bundle_id, std::nullopt);
}

TEST_F(LearningTest, TombstonedPairIsNeitherCountedNorPromoted) {
    // The column name is quoted because RIGHT is a keyword in SQL.
    peer_->exec("INSERT INTO correction_tombstones (wrong, \"right\", app_bundle_id, created_at) "
                "VALUES ('jon', 'John', 'Slack', 1)");
    const std::string cleaned = "tell jon the plan for teh week";
    const std::string fixed = "tell John the plan for the week";
    const std::int64_t id = dictation(cleaned);
    auto n = apply_correction_pairs(*db_, id, cleaned, fixed, "Slack", 9, "manual");
    ASSERT_TRUE(n) << n.message();
    EXPECT_EQ(n.value(), 1u);  // only teh → the
    const auto rows = corrections();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].wrong, "teh");
    // "the" is recorded but not promoted, so a term here could only have come from the tombstoned
    // pair.
    EXPECT_TRUE(vocabulary().empty());
    // The tombstone holds back learning only; the user's text is still stored with "John" in it.
    EXPECT_EQ(final_text(id), fixed);

    // The same pair in another application is learned as usual.
    const std::int64_t other = dictation(cleaned, "Mail");
    n = apply_correction_pairs(*db_, other, cleaned, fixed, "Mail", 10, "manual");
    ASSERT_TRUE(n) << n.message();
    // Both pairs count now, jon to John and teh to the, because the tombstone names Slack and this
    // dictation came from Mail.
    EXPECT_EQ(n.value(), 2u);
    ASSERT_EQ(vocabulary().size(), 1u);
    EXPECT_EQ(vocabulary()[0].term, "John");
}

TEST_F(LearningTest, StoreErrorsComeBackUnchanged) {
    // The final text cannot be written: nothing is diffed or stored.
    const std::int64_t id = dictation("hi jon");
    // ABORT makes the update fail with exactly this message, which has to reach the caller without
    // anything added.
    peer_->exec("CREATE TRIGGER no_final BEFORE UPDATE ON transcriptions BEGIN SELECT RAISE(ABORT, 'final text refused'); END;");
    auto n = apply_correction_pairs(*db_, id, "hi jon", "hi John", "Slack", 1, "manual");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.message(), "final text refused");
    EXPECT_TRUE(corrections().empty());
    // Left in place, this trigger would stop the next call at the final text, before it reached
    // the vocabulary.
    peer_->exec("DROP TRIGGER no_final;");

    // The vocabulary write fails after the correction was stored: the error
    // comes back, later pairs are not processed, earlier writes stay.
    peer_->exec("CREATE TRIGGER no_terms BEFORE INSERT ON vocabulary BEGIN SELECT RAISE(ABORT, 'terms refused'); END;");
    n = apply_correction_pairs(*db_, id, "hi jon and teh team", "hi John and the team", "Slack", 1, "manual");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.message(), "terms refused");
    const auto rows = corrections();
    // Two pairs were due. The first was stored before its term was refused, and the second, teh to
    // the, was never reached.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].wrong, "jon");
    EXPECT_EQ(final_text(id), "hi John and the team");
    peer_->exec("DROP TRIGGER no_terms;");

    // A history row that does not exist: the correction insert is refused.
    n = apply_correction_pairs(*db_, 987654, "hi jon", "hi Jo", "Slack", 1, "manual");
    // An update that matches no row is not an error in SQL, so writing the final text passes and
    // the foreign key of the correction is the first thing to refuse the unknown id.
    ASSERT_FALSE(n);
    EXPECT_EQ(n.message(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace quorvel
