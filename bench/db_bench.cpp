// The history store under dashboard-sized loads: logging one dictation, the
// three usage statistics over a long history, and the fix-up's search for a
// recent match.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "db/db.hpp"
#include "util/clock.hpp"

namespace {

using quorvel::Db;

// Seconds in a day; the store's times are in seconds too.
constexpr std::int64_t kDay = 86400;

// A store in a fresh directory, removed at the end of the process.
struct ScratchStore {
    explicit ScratchStore(const char* tag) {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string that ends with them. Afterwards it holds the name of the directory created.
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string("quorvel-bench-") + tag + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory");
        }
        dir = pattern;
        // Opening comes first because fill_history inserts into tables it doesn't create itself.
        auto opened = Db::open(dir);
        if (!opened) {
            throw std::runtime_error(opened.message());
        }
        db = opened.value();
    }
    ~ScratchStore() {
        // Lets go of the store before its directory is deleted. The error_code form of remove_all
        // reports a failure without throwing, which a destructor must not do.
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A copy would delete the same directory a second time, under a store still in use.
    ScratchStore(const ScratchStore&) = delete;
    ScratchStore& operator=(const ScratchStore&) = delete;

    // Has to name the file that Db::open uses. sqlite3_open creates a missing file without
    // complaint, so a wrong name would only show later, when the insert finds no table.
    std::filesystem::path file() const { return dir / "quorvel.sqlite"; }

    std::filesystem::path dir;
    std::shared_ptr<Db> db;
};

const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = {
        "the", "a", "to", "and", "of", "in", "for", "is", "on", "that", "with", "we", "this", "it", "be",
        "please", "send", "meeting", "tomorrow", "report", "project", "update", "review", "team", "client",
        "deadline", "morning", "afternoon", "thanks", "need", "should", "could", "would", "schedule", "call",
        "email", "draft", "budget", "quarter", "numbers", "design", "feedback", "issue", "fix", "release",
        "deploy", "server", "database", "function", "variable", "question", "answer", "today", "yesterday",
        "next", "week", "monday", "friday", "lunch", "coffee", "office", "remote", "document", "summary",
        "notes", "agenda", "priority", "customer", "support", "ticket", "invoice", "payment", "contract",
        "launch", "marketing", "sales", "growth", "plan", "strategy", "roadmap", "sprint", "backlog", "demo",
        "presentation", "slides", "check", "confirm", "available", "later", "soon", "quickly", "carefully",
        "okay", "great", "sure", "maybe", "actually", "basically", "really", "important", "urgent"};
    return words;
}

// Joins words with single blanks and leaves none at the end. Both bounds are inclusive, so 14 and
// 26 average 20 words, and equal bounds give a fixed count.
std::string random_words(std::mt19937& rng, int min_words, int max_words) {
    const auto& words = vocabulary();
    std::uniform_int_distribution<int> count(min_words, max_words);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::string s;
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            s += ' ';
        }
        s += words[pick(rng)];
    }
    return s;
}

// Words up to the given number of characters.
std::string random_text_of(std::mt19937& rng, std::size_t chars) {
    std::string s;
    // Overshoots by up to a word and is then cut to the exact length, perhaps inside a word. The
    // vocabulary is plain ASCII, so bytes and characters agree.
    while (s.size() < chars) {
        s += random_words(rng, 1, 1);
        s += ' ';
    }
    s.resize(chars);
    return s;
}

// Takes both success codes because it serves two kinds of call: exec and prepare return SQLITE_OK,
// while a finished INSERT step returns SQLITE_DONE. Anything else throws with the connection's
// last message.
void check(int rc, sqlite3* c) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        throw std::runtime_error(sqlite3_errmsg(c));
    }
}

// 100,000 dictations of about twenty words over the last two years (a heavy
// user: about 140 a day), from 30 applications (and a few without one), one
// in ten corrected afterwards.
// Built once per process, in one transaction on a side connection.
void fill_history(const ScratchStore& s) {
    sqlite3* c = nullptr;
    check(sqlite3_open(s.file().c_str(), &c), c);
    // Without an explicit transaction each of the 100,000 inserts would commit on its own, which
    // is far slower. The COMMIT is in the last exec below.
    check(sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr), c);
    sqlite3_stmt* ins = nullptr;
    // Prepared once and rebound for each row. ?2 is used twice, so the raw and cleaned texts are
    // equal; ?3 is the corrected text, or NULL.
    check(sqlite3_prepare_v2(c,
                             "INSERT INTO transcriptions (created_at, audio_path, raw_text, cleaned_text, "
                             "final_text, app_bundle_id, app_title, model, duration_ms, latency_ms, source) "
                             "VALUES (?1, NULL, ?2, ?2, ?3, ?4, ?5, 'saaras:v3', ?6, ?7, 'local')",
                             -1, &ins, nullptr),
          c);
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::int64_t> age(0, 730 * kDay);
    // 32 equally likely values: 0 to 29 name an application, 30 and 31 mean none, which is about
    // 6% of the rows.
    std::uniform_int_distribution<int> app(0, 31);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::int64_t> duration(800, 30000);
    std::uniform_int_distribution<std::int64_t> latency(200, 2500);
    const std::int64_t now = quorvel::now();
    std::vector<std::int64_t> times(100000);
    for (auto& t : times) {
        t = now - age(rng);
    }
    std::sort(times.begin(), times.end());  // logged in time order
    for (const std::int64_t t : times) {
        const std::string text = random_words(rng, 14, 26);
        const int a = app(rng);
        // A statement that has been stepped must be reset before it takes new bindings. Reset
        // keeps the old values, which is why the branches below bind NULL explicitly; otherwise a
        // row would inherit the previous row's correction, application or title.
        sqlite3_reset(ins);
        sqlite3_bind_int64(ins, 1, t);
        sqlite3_bind_text(ins, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        if (percent(rng) < 10) {
            const std::string edited = text + " " + random_words(rng, 1, 3);
            // SQLITE_TRANSIENT makes SQLite copy the text at once. That is needed here, since the
            // string is gone by the time the statement is stepped; the same holds for the key and
            // the title.
            sqlite3_bind_text(ins, 3, edited.c_str(), -1, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(ins, 3);
        }
        if (a < 30) {
            const std::string key = "app" + std::to_string(a);
            sqlite3_bind_text(ins, 4, key.c_str(), -1, SQLITE_TRANSIENT);
            // About four in five rows with an application also get a window title.
            if (percent(rng) < 80) {
                const std::string title = "Window " + std::to_string(percent(rng)) + " - App " + std::to_string(a);
                sqlite3_bind_text(ins, 5, title.c_str(), -1, SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(ins, 5);
            }
        } else {
            sqlite3_bind_null(ins, 4);
            sqlite3_bind_null(ins, 5);
        }
        sqlite3_bind_int64(ins, 6, duration(rng));
        sqlite3_bind_int64(ins, 7, latency(rng));
        check(sqlite3_step(ins), c);
    }
    // Finalized before the close, because sqlite3_close refuses a connection that still has open
    // statements.
    sqlite3_finalize(ins);
    // Only three of the thirty applications get a display name. The COMMIT must precede the
    // checkpoint, which can't run inside a write transaction.
    check(sqlite3_exec(c,
                       "INSERT INTO app_profiles (bundle_id, display_name) VALUES "
                       "('app1', 'Mail'), ('app2', 'Editor'), ('app3', 'Chat');"
                       "COMMIT;"
                       // A long-used store has its log folded into the file.
                       "PRAGMA wal_checkpoint(TRUNCATE);",
                       nullptr, nullptr, nullptr),
          c);
    sqlite3_close(c);
}

ScratchStore& history_store() {
    // Built and filled on the first call, so a run that selects none of the history benchmarks
    // doesn't pay for it. The order of the two statics matters: the second fills the first,
    // exactly once.
    static ScratchStore store("history");
    static const bool filled = (fill_history(store), true);
    (void)filled;
    return store;
}

void BM_InsertTranscription(benchmark::State& state) {
    // A store of its own, empty at the start, so the inserts don't change the shared history that
    // the statistics read.
    ScratchStore store("insert");
    std::mt19937 rng(7);
    quorvel::NewTranscription row;
    row.raw_text = random_words(rng, 20, 20);
    row.cleaned_text = row.raw_text;
    row.app_bundle_id = "editor";
    row.app_title = "notes.md - Editor";
    row.model = "saaras:v3";
    row.duration_ms = 4200;
    row.latency_ms = 900;
    row.source = "local";
    // Only the path is stored; no audio file is created here.
    row.audio_path = store.dir / "audio" / "1700000000000.wav";
    for (auto _ : state) {
        row.created_at = quorvel::now();
        auto id = store.db->insert_transcription(row);
        if (!id) {
            // After SkipWithError the loop has to be left by hand; the call alone doesn't stop it.
            state.SkipWithError(id.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(id.value());
    }
}
// Real time, because waiting for the disk takes no processor time and would otherwise go
// uncounted.
BENCHMARK(BM_InsertTranscription)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UsageWindow(benchmark::State& state) {
    Db& db = *history_store().db;
    // An argument of 0 becomes a start at time 0 and so covers everything; 30 becomes now minus
    // 2,592,000 seconds. It is fixed before the loop, so the iterations share one window.
    const std::int64_t since = state.range(0) == 0 ? 0 : quorvel::now() - state.range(0) * kDay;
    for (auto _ : state) {
        auto w = db.usage_window(since);
        if (!w) {
            state.SkipWithError(w.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(w.value());
    }
}
// 0: the whole history; 30: the last 30 days.
BENCHMARK(BM_UsageWindow)->Arg(0)->Arg(30)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AppBreakdown(benchmark::State& state) {
    Db& db = *history_store().db;
    // The same rule as in BM_UsageWindow, so the two can be compared argument by argument.
    const std::int64_t since = state.range(0) == 0 ? 0 : quorvel::now() - state.range(0) * kDay;
    for (auto _ : state) {
        auto apps = db.app_breakdown(since, -1);
        if (!apps) {
            state.SkipWithError(apps.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(apps.value());
    }
}
BENCHMARK(BM_AppBreakdown)->Arg(0)->Arg(30)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DailyBuckets(benchmark::State& state) {
    Db& db = *history_store().db;
    for (auto _ : state) {
        // Takes the number of days itself, not a start time as the other two statistics do.
        auto days = db.daily_buckets(state.range(0));
        if (!days) {
            state.SkipWithError(days.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(days.value());
    }
}
BENCHMARK(BM_DailyBuckets)->Arg(30)->Arg(90)->UseRealTime()->Unit(benchmark::kMillisecond);

// The fix-up search: 50 recent dictations of 2,000 characters each; the
// selection is an edited copy of the one at the given position (0 the
// oldest, 49 the newest). Every candidate newer than the match, and the
// match itself, needs a full comparison; an oldest match is the worst case.
void BM_FindRecentMatch(benchmark::State& state) {
    ScratchStore store("match");
    std::mt19937 rng(11);
    const std::int64_t now = quorvel::now();
    std::string target;
    for (int i = 0; i < 50; ++i) {
        quorvel::NewTranscription row;
        // One row per second, from 60 to 11 seconds ago. Position 49 is therefore the newest, and
        // every row falls inside the half hour searched below.
        row.created_at = now - 60 + i;
        row.cleaned_text = random_text_of(rng, 2000);
        row.raw_text = row.cleaned_text;
        row.app_bundle_id = "editor";
        row.model = "saaras:v3";
        row.source = "local";
        if (i == state.range(0)) {
            target = row.cleaned_text;
        }
        if (!store.db->insert_transcription(row)) {
            state.SkipWithError("insert failed");
            return;
        }
    }
    // The user's version: the same text with a few stretches retyped.
    std::string selection = target;
    // Replaces ten characters with ten at 100, 500, 900, 1300 and 1700, so the length stays 2,000
    // and 1,950 characters are untouched.
    for (std::size_t at = 100; at + 10 < selection.size(); at += 400) {
        selection.replace(at, 10, "corrected!");
    }
    for (auto _ : state) {
        auto m = store.db->find_recent_match(selection, std::string("editor"), 0.6, now - 1800, 50);
        // Covers both a failed query and a search that found nothing; either would make the timing
        // meaningless.
        if (!m || !m->has_value()) {
            state.SkipWithError("no match");
            break;
        }
        benchmark::DoNotOptimize(m.value());
    }
}
BENCHMARK(BM_FindRecentMatch)->Arg(0)->Arg(25)->Arg(49)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
