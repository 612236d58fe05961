/*
 * Stores the outcome of one edited dictation. The final text is written first, then each pair from
 * pairs_from_diff() is recorded, and the count that comes back decides whether it is skipped and
 * how much weight its vocabulary entry gets.
 */
#include "learning/apply.hpp"

#include <cmath>

#include "learning/diff.hpp"

namespace quorvel {

namespace {
constexpr std::size_t kContextWidth = 4;
constexpr const char* kVocabularySource = "correction";
}  // namespace

Result<std::uint32_t> apply_correction_pairs(Db& db, std::int64_t transcription_id, std::string_view cleaned_text,
                                             std::string_view final_text, const std::optional<std::string>& app,
                                             std::int64_t now, const std::string& source) {
    // Comes before the comparison, so the final text is stored even when the edit yields no pairs
    // and the answer is 0.
    if (auto stored = db.set_final_text(transcription_id, std::string(final_text)); !stored) {
        return stored.error();
    }
    std::uint32_t recorded = 0;
    for (const CorrectionPair& pair : pairs_from_diff(cleaned_text, final_text, kContextWidth)) {
        auto count = db.upsert_correction(transcription_id, pair.wrong, pair.right, pair.context, app, now, source);
        if (!count) {
            return count.error();
        }
        if (count.value() == 0) {
            continue;  // forgotten by the user: not learned again
        }
        ++recorded;
        if (pair.is_proper_noun_candidate()) {
            // The weight grows ever more slowly with repetition: about 0.69 for a count of 1 and
            // 1.39 for 3. Adding one keeps the first from weighing zero.
            const double weight = std::log(static_cast<double>(count.value()) + 1.0);
            if (auto added = db.upsert_vocabulary(pair.right, weight, kVocabularySource, app, now); !added) {
                return added.error();
            }
        }
    }
    return recorded;
}

}  // namespace quorvel
