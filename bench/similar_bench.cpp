// The similarity ratio on the longest texts its callers hand it.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "learning/similar.hpp"

namespace {

std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet, std::size_t chars) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string s;
    for (std::size_t i = 0; i < chars; ++i) {
        s += alphabet[pick(rng)];
    }
    return s;
}

// Two unrelated texts of 10,000 characters each.
void run(benchmark::State& state, const std::vector<std::string>& alphabet) {
    std::mt19937 rng(3);
    const std::string a = random_text(rng, alphabet, 10000);
    const std::string b = random_text(rng, alphabet, 10000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvel::similar_ratio(a, b));
    }
}

void BM_SimilarRatio10kAscii(benchmark::State& state) {
    std::vector<std::string> letters;
    for (char c = 'a'; c <= 'z'; ++c) {
        letters.emplace_back(1, c);
    }
    letters.insert(letters.end(), 6, " ");
    run(state, letters);
}
BENCHMARK(BM_SimilarRatio10kAscii)->Unit(benchmark::kMillisecond);

// Devanagari letters and signs, with blanks: every character goes through
// the table of non-ASCII characters.
void BM_SimilarRatio10kDevanagari(benchmark::State& state) {
    std::vector<std::string> letters;
    for (char32_t cp = 0x0915; cp <= 0x0939; ++cp) {  // consonants
        std::string s;
        s += static_cast<char>(0xE0);
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
        letters.push_back(s);
    }
    letters.insert(letters.end(), 6, " ");
    run(state, letters);
}
BENCHMARK(BM_SimilarRatio10kDevanagari)->Unit(benchmark::kMillisecond);

}  // namespace
