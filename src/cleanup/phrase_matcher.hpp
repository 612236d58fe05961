// Finds fixed phrases in a text: leftmost-longest, non-overlapping, with ASCII
// letters matched regardless of case and every other byte matched exactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace quorvel::cleanup {

// One occurrence: bytes [start, end) of the searched text, and the index of
// the phrase in the list the matcher was built from.
struct PhraseMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t phrase = 0;

    friend bool operator==(const PhraseMatch&, const PhraseMatch&) = default;
};

// A byte trie over the phrases, folded to ASCII lower case, with a table of
// the bytes a phrase can start with to skip quickly over the rest. A search
// costs at most the text length times the longest phrase.
//
// Matches need no word boundaries. For UTF-8 phrases in a UTF-8 text a match
// always starts and ends on a character boundary, since a phrase starts with
// a lead (or ASCII) byte and ends with a complete character. Immutable once
// built, so one matcher may be searched from many threads at once.
class PhraseMatcher {
public:
    // Fails when the list is empty or holds an empty phrase. When two
    // phrases are equal up to ASCII case, matches report the first.
    static Result<PhraseMatcher> build(std::span<const std::string_view> phrases);

    // The leftmost match that starts at or after byte `from`; among the
    // matches starting there, the longest.
    std::optional<PhraseMatch> find(std::string_view text, std::size_t from = 0) const;

    // Every match from left to right; each search resumes where the previous
    // match ended, so matches never overlap.
    std::vector<PhraseMatch> find_all(std::string_view text) const;

private:
    static constexpr std::uint32_t kNoPhrase = UINT32_MAX;

    struct Node {
        // (folded byte, child node index), few per node, searched linearly.
        std::vector<std::pair<unsigned char, std::uint32_t>> next;
        std::uint32_t phrase = kNoPhrase;
    };

    PhraseMatcher() = default;

    // The longest phrase that starts exactly at byte `at`, if any.
    std::optional<PhraseMatch> longest_at(std::string_view text, std::size_t at) const;

    std::vector<Node> nodes_;
    std::array<bool, 256> first_byte_{};
};

}  // namespace quorvel::cleanup
