// The local store: one SQLite connection behind one lock, shared by the
// commands, the recorder and the learning code.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/guarded.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace quorvel {

struct DbHealth {
    std::int64_t transcriptions = 0;
    std::int64_t corrections = 0;
    std::int64_t vocabulary = 0;
    std::int64_t app_profiles = 0;
    std::int64_t snippets = 0;
};

struct CorrectionRow {
    std::int64_t id = 0;
    std::string wrong;
    std::string right;
    std::optional<std::string> context;
    std::optional<std::string> app_bundle_id;
    std::int64_t count = 0;
    std::int64_t last_seen_at = 0;
    std::string source;
};

struct VocabularyRow {
    std::int64_t id = 0;
    std::string term;
    double weight = 0.0;
    std::string source;
    std::optional<std::string> app_bundle_id;
    std::int64_t created_at = 0;
};

inline constexpr std::array<std::string_view, 4> VALID_POSTPROCESS_MODES = {"default", "markdown", "plain", "code"};
inline constexpr std::array<std::string_view, 3> VALID_CODE_CASES = {"snake", "camel", "kebab"};
std::string default_code_case();

struct AppProfileRow {
    std::string bundle_id;
    std::string display_name;
    std::optional<std::string> prompt_template;
    std::string postprocess_mode = "default";
    std::optional<std::string> preferred_model;
    bool enabled = true;
    bool auto_apply_replacements = true;
    bool phonetic_match = true;
    std::string code_case = "snake";
    std::optional<std::int64_t> last_used_at;
    std::int64_t use_count = 0;
    bool is_persisted = false;
};

struct SnippetRow {
    std::int64_t id = 0;
    std::string trigger;
    std::string expansion;
    bool is_dynamic = false;
    std::int64_t created_at = 0;
};

struct NewTranscription {
    std::int64_t created_at = 0;
    std::optional<std::filesystem::path> audio_path;
    std::string raw_text;
    std::string cleaned_text;
    std::optional<std::string> app_bundle_id;
    std::optional<std::string> app_title;
    std::string model;
    std::int64_t duration_ms = 0;
    std::int64_t latency_ms = 0;
    std::string source;
};

struct RecentTranscription {
    std::int64_t id = 0;
    std::int64_t created_at = 0;
    std::string cleaned_text;
    std::optional<std::string> app_bundle_id;
};

struct UsageWindow {
    std::int64_t words = 0;
    std::int64_t dictations = 0;
    std::int64_t duration_ms_total = 0;
    std::int64_t edited = 0;
    std::int64_t avg_latency_ms = 0;
};

struct AppBreakdown {
    std::string bundle_id;
    std::string display_name;
    std::int64_t words = 0;
    std::int64_t dictations = 0;
};

struct DailyBucket {
    std::string date;
    std::int64_t words = 0;
    std::int64_t dictations = 0;
    double edit_rate = 0.0;
};

// Row count of one of the five counted tables; any other name is refused
// without running a statement. The caller holds the connection's lock.
Result<std::int64_t> count(sqlite3* connection, std::string_view table);

class Db {
public:
    // What every call answers once the store is closed.
    static constexpr const char* kClosedMessage = "the store is closed: quorvel is quitting";

    // Creates `dir` (and missing parents) and opens "quorvel.sqlite" in it.
    // The folder and the store's files are the user's alone (make_private_folder;
    // the files 0600, existing ones tightened), whatever the umask.
    static Result<std::shared_ptr<Db>> open(const std::filesystem::path& dir);
    // Opens a database file, a "file:" URI, or ":memory:", and migrates it.
    static Result<std::shared_ptr<Db>> open_at(const std::string& path);

    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Closes the connection under the database lock, once no call is under
    // way. For a file store the write-ahead log is written back into the
    // file and removed, so the file alone holds everything. Every later
    // call (this one included) answers kClosedMessage.
    Status close();

    Result<DbHealth> health();
    Status wipe_learning_data();

    // Corrections and vocabulary.
    Result<std::int64_t> upsert_correction(std::int64_t transcription_id, const std::string& wrong,
                                           const std::string& right, const std::optional<std::string>& context,
                                           const std::optional<std::string>& app, std::int64_t now,
                                           const std::string& source);
    Status forget_correction(std::int64_t id, std::int64_t now);
    Result<std::vector<CorrectionRow>> top_corrections_global(std::int64_t limit);
    Result<std::vector<CorrectionRow>> top_corrections_for_app(const std::string& app, std::int64_t limit);
    Status upsert_vocabulary(const std::string& term, double weight, const std::string& source,
                             const std::optional<std::string>& app, std::int64_t now);
    Status forget_vocabulary(std::int64_t id, std::int64_t now);
    Result<std::vector<VocabularyRow>> top_vocab_global(std::int64_t limit);
    Result<std::vector<VocabularyRow>> top_vocab_for_app(const std::string& app, std::int64_t limit);
    Result<std::vector<VocabularyRow>> top_vocab_combined(std::int64_t limit);

    // Application profiles and snippets.
    Result<std::optional<AppProfileRow>> get_app_profile(const std::string& bundle_id);
    Result<std::vector<AppProfileRow>> list_app_profiles();
    Status upsert_app_profile(const AppProfileRow& row);
    Status delete_app_profile(const std::string& bundle_id);
    Result<std::vector<SnippetRow>> list_snippets();
    Result<std::int64_t> upsert_snippet(const SnippetRow& row, std::int64_t now);
    Status delete_snippet(std::int64_t id);

    // History and usage statistics.
    Result<std::int64_t> insert_transcription(const NewTranscription& row);
    Status set_final_text(std::int64_t id, const std::string& text);
    Result<std::optional<RecentTranscription>> find_recent_match(const std::string& text,
                                                                 const std::optional<std::string>& app,
                                                                 double min_ratio, std::int64_t since,
                                                                 std::int64_t limit);
    Result<UsageWindow> usage_window(std::int64_t since);
    Result<std::vector<AppBreakdown>> app_breakdown(std::int64_t since, std::int64_t limit);
    Result<std::vector<DailyBucket>> daily_buckets(std::int64_t days);

private:
    explicit Db(sqlite3* connection);
    Status migrate();

    // Runs `f(connection)` under the database lock. `f` returns a Result.
    template <class F>
    auto locked(F&& f) -> decltype(f(static_cast<sqlite3*>(nullptr))) {
        auto held = conn_.lock();
        if (!held) {
            return held.error();
        }
        if (*held.value() == nullptr) {
            return make_error(kClosedMessage);
        }
        return f(*held.value());
    }

    Guarded<sqlite3*> conn_;
};

}  // namespace quorvel
