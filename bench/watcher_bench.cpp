// Finding the paste again in a later read of the field, on the longest
// fields the watcher accepts (10,000 characters).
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

}  // namespace
