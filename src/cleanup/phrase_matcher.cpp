/*
 * Searches a text for a fixed list of phrases by walking a trie of case-folded bytes. Building
 * adds one path per phrase and marks the node where it ends; searching skips to a byte that can
 * start a phrase, then follows the trie from there. Phrases and text pass through the same
 * folding, which is what lets them meet.
 */
#include "cleanup/phrase_matcher.hpp"

#include <string>

namespace quorvel::cleanup {
namespace {

unsigned char fold(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

}  // namespace

Result<PhraseMatcher> PhraseMatcher::build(std::span<const std::string_view> phrases) {
    if (phrases.empty()) {
        return make_error("The phrase list is empty.");
    }
    PhraseMatcher m;
    m.nodes_.emplace_back();
    for (std::size_t p = 0; p < phrases.size(); ++p) {
        const std::string_view phrase = phrases[p];
        if (phrase.empty()) {
            return make_error("Phrase " + std::to_string(p + 1) + " of the phrase list is empty.");
        }
        // Nodes are named by index, not by reference, because appending to `nodes_` can move them
        // all. With "ab" and "abc", nodes 1 and 2 are shared, node 2 ends phrase 0 and node 3 ends
        // phrase 1.
        std::uint32_t node = 0;
        for (const char c : phrase) {
            const unsigned char b = fold(c);
            std::uint32_t child = kNoPhrase;
            for (const auto& [byte, index] : m.nodes_[node].next) {
                if (byte == b) {
                    child = index;
                    break;
                }
            }
            if (child == kNoPhrase) {
                child = static_cast<std::uint32_t>(m.nodes_.size());
                m.nodes_[node].next.emplace_back(b, child);
                m.nodes_.emplace_back();
            }
            node = child;
        }
        if (m.nodes_[node].phrase == kNoPhrase) {
            m.nodes_[node].phrase = static_cast<std::uint32_t>(p);
        }
        m.first_byte_[fold(phrase.front())] = true;
    }
    return m;
}

std::optional<PhraseMatch> PhraseMatcher::longest_at(std::string_view text, std::size_t at) const {
    std::optional<PhraseMatch> best;
    std::uint32_t node = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        const unsigned char b = fold(text[i]);
        std::uint32_t child = kNoPhrase;
        for (const auto& [byte, index] : nodes_[node].next) {
            if (byte == b) {
                child = index;
                break;
            }
        }
        if (child == kNoPhrase) {
            break;
        }
        node = child;
        if (nodes_[node].phrase != kNoPhrase) {
            // A longer phrase may still follow, so the walk goes on: with "ab" and "abcd", the
            // text "abcx" gives "ab", ending at byte 2.
            best = PhraseMatch{at, i + 1, nodes_[node].phrase};
        }
    }
    return best;
}

std::optional<PhraseMatch> PhraseMatcher::find(std::string_view text, std::size_t from) const {
    for (std::size_t at = from; at < text.size(); ++at) {
        if (!first_byte_[fold(text[at])]) {
            continue;
        }
        if (auto m = longest_at(text, at)) {
            return m;
        }
    }
    return std::nullopt;
}

std::vector<PhraseMatch> PhraseMatcher::find_all(std::string_view text) const {
    std::vector<PhraseMatch> out;
    std::size_t from = 0;
    // Ends because build refuses empty phrases: each match moves `from` forward by at least one
    // byte.
    while (auto m = find(text, from)) {
        out.push_back(*m);
        from = m->end;
    }
    return out;
}

}  // namespace quorvel::cleanup
