// Finding the paste again in a later read of the field, on the longest
// fields the watcher accepts (10,000 characters), and one check of a field
// whose whole text keeps changing (a terminal, a log view), below and above
// that limit.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "recorder/watcher.hpp"

namespace {

std::string random_words(std::mt19937& rng, std::size_t chars) {
    std::uniform_int_distribution<int> pick(0, 31);
    std::string s;
    while (s.size() < chars) {
        const int c = pick(rng);
        s.push_back(c < 26 ? static_cast<char>('a' + c) : ' ');
    }
    return s;
}

const std::string kPaste = "please send the report to jon tomorrow morning at nine.";

// A long field with the paste in its middle; the user fixes one word and
// types on right after it.
void BM_PasteNowOneEditInALongField(benchmark::State& state) {
    std::mt19937 rng(5);
    const std::string head = random_words(rng, 5000) + " ";
    const std::string tail = " " + random_words(rng, 4900);
    const auto where = quorvel::find_paste(kPaste, head + kPaste + tail);
    const std::string later = head + "please send the report to John tomorrow morning at nine. And more" + tail;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvel::paste_now(later, *where));
    }
}
BENCHMARK(BM_PasteNowOneEditInALongField)->Unit(benchmark::kMillisecond);

// The worst case: the whole long field replaced by unrelated text.
void BM_PasteNowFieldRewritten(benchmark::State& state) {
    std::mt19937 rng(7);
    const std::string head = random_words(rng, 5000) + " ";
    const std::string tail = " " + random_words(rng, 4900);
    const auto where = quorvel::find_paste(kPaste, head + kPaste + tail);
    const std::string later = random_words(rng, 10000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvel::paste_now(later, *where));
    }
}
BENCHMARK(BM_PasteNowFieldRewritten)->Unit(benchmark::kMillisecond);

// One check of the watcher (is there an edit?) on a field of `chars`
// characters that held the paste once and has been rewritten since; every
// check sees a text it has not compared yet. Above 10,000 characters a
// field is not compared at all.
void BM_CheckOfARewrittenField(benchmark::State& state) {
    const auto chars = static_cast<std::size_t>(state.range(0));
    std::mt19937 rng(11);
    const std::string head = random_words(rng, chars / 2) + " ";
    const std::string tail = " " + random_words(rng, chars - chars / 2 - kPaste.size() - 2);
    quorvel::PasteComparison compare(kPaste);
    compare.accept(head + kPaste + tail);
    const std::string later[2] = {random_words(rng, chars), random_words(rng, chars)};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(compare.differs(later[i++ % 2]));
    }
}
BENCHMARK(BM_CheckOfARewrittenField)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
