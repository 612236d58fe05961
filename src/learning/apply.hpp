// Learning from one corrected dictation: its final text, the corrections
// found in the edit, and the proper nouns among them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "util/result.hpp"

namespace quorvel {

// Stores `final_text` as the final text of history row `transcription_id`,
// records each correction that turns `cleaned_text` into it (for `app`, at
// `now`, with `source` "manual" or "auto"), and adds each recorded right
// side that looks like a proper noun to the vocabulary. Answers how many
// corrections were recorded; a tombstoned correction is neither recorded
// nor promoted. The first store error is returned unchanged; what was
// stored before it stays.
Result<std::uint32_t> apply_correction_pairs(Db& db, std::int64_t transcription_id, std::string_view cleaned_text,
                                             std::string_view final_text, const std::optional<std::string>& app,
                                             std::int64_t now, const std::string& source);

}  // namespace quorvel
