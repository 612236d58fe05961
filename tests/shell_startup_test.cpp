// Start-up before the event loop: the login-start flag, the data directory
// from the environment, the store's in-memory fallback, the model directory
// rule and the model pre-warm.
#include "shell/startup.hpp"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "platform/fake/fake_running_copy.hpp"
#include "platform/fake/memory_credential_store.hpp"
#include "platform/paths.hpp"
#include "settings.hpp"
#include "support/dictation_rig.hpp"
#include "support/output_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::shell {
namespace {

using test::lines_of;
using test::TempDir;

// ---- the command line ----

TEST(StartupFlag, OnlyAnArgumentEqualToTheFlagCounts) {
    // An argument vector paired with the answer expected for it. Index 0 holds the program path in
    // most rows, but nothing here treats it specially.
    struct Case {
        std::vector<std::string> args;
        bool expected;
    };
    // The refused rows each spoil the match in one way: a value attached, a blank before or after,
    // capitals, one dash or none, or the flag joined to the program path in one element. Only an
    // element equal to the flag from first to last byte counts, at whatever index it stands, and
    // an empty list gives false.
    const std::vector<Case> cases = {
        {{"/usr/bin/quorvel"}, false},
        {{}, false},
        {{"/usr/bin/quorvel", "--startup"}, true},
        {{"/usr/bin/quorvel", "--verbose", "--startup", "x"}, true},
        {{"--startup"}, true},  // the program path itself
        {{"/usr/bin/quorvel", "--startup=1"}, false},
        {{"/usr/bin/quorvel", " --startup"}, false},
        {{"/usr/bin/quorvel", "--startup "}, false},
        {{"/usr/bin/quorvel", "--Startup"}, false},
        {{"/usr/bin/quorvel", "--STARTUP"}, false},
        {{"/usr/bin/quorvel", "-startup"}, false},
        {{"/usr/bin/quorvel", "startup"}, false},
        {{"/usr/bin/quorvel --startup"}, false},
    };
    for (const Case& c : cases) {
        // Brackets around each argument make a stray blank visible when a row fails: the row with
        // a leading blank prints as "[/usr/bin/quorvel][ --startup]".
        std::string shown;
        for (const auto& a : c.args) {
            shown += "[" + a + "]";
        }
        EXPECT_EQ(startup_flag(c.args), c.expected) << shown;
    }
}

// ---- one running copy ----

TEST(RunningCopy, ALaterStartAsksTheRunningCopyToShowItselfAndEndsBeforeTouchingAnything) {
    // The first four inputs prepare the fake and the call; the rest is what must come back,
    // including how often the fake was claimed and asked.
    struct Case {
        const char* name;
        bool automation;
        bool claim_answer;
        std::string claim_failure;
        std::string ask_failure;
        // nullopt lets the start go on. A value is the status to end with: 0 once the request to
        // show the window went out, 1 when it could not be sent.
        std::optional<int> exit_status;
        int claims;
        int asks;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    // The two counters pin the order of the steps. Automation makes no claim at all (0, 0), a
    // claim that succeeds or fails is not followed by a request (1, 0), and only the answer
    // "somebody else has it" leads to one (1, 1). A failed claim must not stop the program, so it
    // gives a line on stderr and no status.
    const std::vector<Case> cases = {
        {"the first copy runs", false, true, "", "", std::nullopt, 1, 0, {}, {}},
        {"a later start hands over", false, false, "", "", 0, 1, 1, {"[quorvel] Already running: showing its window"},
         {}},
        {"automation runs beside any other copy", true, false, "", "", std::nullopt, 0, 0, {}, {}},
        {"a failed claim runs", false, false, "no bus here", "", std::nullopt, 1, 0, {},
         {"[quorvel] Cannot tell whether quorvel runs already (no bus here); starting anyway"}},
        {"a request that cannot be sent ends with a failure", false, false, "", "bus gone", 1, 1, 1, {},
         {"[quorvel] Already running, but its window could not be shown: bus gone"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeRunningCopy copy;
        copy.claim_answer = c.claim_answer;
        copy.claim_failure = c.claim_failure;
        copy.ask_failure = c.ask_failure;
        // Both captures enclose the call alone and end before the first expectation, because
        // GoogleTest prints its failures to stdout and they would land in the captured text.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::optional<int> status = hand_over_to_running_copy(copy, c.automation);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.exit_status);
        EXPECT_EQ(copy.claims, c.claims);
        EXPECT_EQ(copy.asks, c.asks);
        EXPECT_EQ(lines_of(out), c.out);
        EXPECT_EQ(lines_of(err), c.err);
    }
}

// ---- the data directory ----

// Sets or removes environment variables for one scope and puts the old
// values back afterwards.
class EnvScope {
public:
    // Has to be written out: declaring the copy constructor below removes the implicit default
    // one.
    EnvScope() = default;
    // A copy would carry the same list and put the old values back a second time, at a moment
    // nobody expects.
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;
    // Goes backwards so that the oldest value wins when one name was set twice. With A=1, then set
    // to 2 and 3, the list holds 1 and 2; restoring 2 first and 1 last leaves A=1, while the
    // forward order would leave 2.
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            // An absent variable and an empty one are different states, so an entry without a
            // value removes the name and does not write an empty string.
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    // Copies the old value into a string before changing anything, since the pointer from getenv
    // may go stale with the next setenv. A value of nullopt removes the variable. The environment
    // belongs to the whole process, so no other thread should be reading it meanwhile.
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    // One entry for each call of set, in call order and with repeated names kept; nullopt marks a
    // variable that was not there before.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Two functions work together here: user_data_dir looks for a base folder in the environment, and
// data_dir_from appends the program's own folder, starting from "." when there is no base.
TEST(DataDir, ComesFromTheXdgDataHomeThenHomeThenTheWorkingDirectory) {
    struct Case {
        std::optional<std::string> xdg_data_home;
        std::optional<std::string> home;
        std::string expected;
    };
    // An empty variable counts as an absent one, and a trailing slash in the base is not doubled.
    // "relative" without a HOME shows the whole chain: the first variable is refused for not being
    // absolute, the second is missing, and the result is "./com.quorvel.app".
    const std::vector<Case> cases = {
        {"/srv/data", "/home/ann", "/srv/data/com.quorvel.app"},
        {"/srv/data/", "/home/ann", "/srv/data/com.quorvel.app"},
        {std::nullopt, "/home/ann", "/home/ann/.local/share/com.quorvel.app"},
        {"", "/home/ann", "/home/ann/.local/share/com.quorvel.app"},
        // Only an absolute XDG_DATA_HOME counts.
        {"relative/data", "/home/ann", "/home/ann/.local/share/com.quorvel.app"},
        {"/home/ann/my data", std::nullopt, "/home/ann/my data/com.quorvel.app"},
        {std::nullopt, std::nullopt, "./com.quorvel.app"},
        {"", "", "./com.quorvel.app"},
        {"relative", std::nullopt, "./com.quorvel.app"},
    };
    for (const Case& c : cases) {
        // A scope for each row undoes its changes before the next row starts. Both variables are
        // set or removed in every row, so the values of the machine running the test cannot leak
        // into the result.
        EnvScope env;
        env.set("XDG_DATA_HOME", c.xdg_data_home);
        env.set("HOME", c.home);
        EXPECT_EQ(data_dir_from(platform::user_data_dir()).string(), c.expected)
            << "XDG_DATA_HOME=" << c.xdg_data_home.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)");
    }
    // The fallback once more without the environment, with the missing base passed in directly.
    EXPECT_EQ(data_dir_from(std::nullopt), std::filesystem::path(".") / "com.quorvel.app");
}

// ---- the store ----

constexpr const char* kWarningTail =
    ". Falling back to in-memory DB; learning data will not persist this session.";

// ---- a settings file that could not be read ----

TEST(KeepUnreadableSettings, KeepsTheFileSaysSoOnceAndTellsTheUserWhereItIs) {
    TempDir tmp;
    // The folder is deliberately not created yet: the first run below needs it missing and checks
    // that it stays missing.
    const auto data_dir = tmp.path() / "com.quorvel.app";
    const auto file = data_dir / "config.json";
    const auto kept = data_dir / "config.json.bad";
    // Runs one start and returns the user's notice with the text written to stderr. The notice is
    // computed in a statement of its own, because the two arguments of make_pair may be evaluated
    // in either order and the capture must not end before the call.
    auto run = [&] {
        testing::internal::CaptureStderr();
        auto notice = keep_unreadable_settings(data_dir);
        return std::make_pair(notice, testing::internal::GetCapturedStderr());
    };

    // No file (a first start): nothing kept, nothing said.
    auto [none, quiet] = run();
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(quiet, "");
    EXPECT_FALSE(std::filesystem::exists(data_dir));

    // A readable file: the same.
    std::filesystem::create_directories(data_dir);
    { std::ofstream(file) << R"({"language": "de"})"; }
    auto [readable, also_quiet] = run();
    EXPECT_EQ(readable, std::nullopt);
    EXPECT_EQ(also_quiet, "");
    EXPECT_FALSE(std::filesystem::exists(kept));

    // A truncated one: kept beside, left in place, one line naming both and
    // the message for the user. The next start finds the copy already there.
    const std::string truncated = R"({"language": "de", "microph)";
    { std::ofstream(file) << truncated; }
    // Compared in full, with the path of the copy and not of the original, since the user is sent
    // to the copy.
    const std::string expected_notice =
        "Your settings could not be read, so quorvel started with the default settings. The old settings file is "
        "kept at " + kept.string() + ".";
    // Both starts must say the same, as the broken file is still in place the second time. The
    // second start also meets the copy made by the first.
    for (int start = 1; start <= 2; ++start) {
        auto [notice, err] = run();
        EXPECT_EQ(notice, expected_notice) << start;
        // Exactly one line, so the parser's reason may not bring a line break of its own into the
        // message.
        ASSERT_EQ(lines_of(err).size(), 1u) << err;
        // The reason between the brackets is left open: only the text up to "(" and from ")"
        // onward is fixed, so another wording from the parser does not break the test.
        EXPECT_TRUE(err.starts_with("[quorvel] The settings file \"" + file.string() + "\" could not be read (")) << err;
        EXPECT_TRUE(err.ends_with("); it is kept as \"" + kept.string() + "\"; starting with the default settings\n"))
            << err;
        // Both files are read back whole. The copy must have the broken bytes unchanged, and the
        // original must not have been moved, emptied or rewritten with defaults.
        std::ifstream in(kept);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), truncated);
        std::ifstream original(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(original), {}), truncated);
    }
    // Two starts over the same broken content must not pile up numbered copies.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "config.json.bad-2"));
}

TEST(PendingNotices, AreTakenOnceInTheOrderTheyCame) {
    // Building the rig may print; that text is caught and dropped, as it is no part of this test.
    testing::internal::CaptureStdout();
    test::DictationRig rig;
    testing::internal::GetCapturedStdout();
    AppState& state = *rig.state;
    EXPECT_TRUE(take_pending_notices(state).empty());
    add_pending_notice(state, "first");
    add_pending_notice(state, "second");
    // Taking hands over the whole list and empties it, which is why the same call right afterwards
    // finds nothing. A caller that takes the notices must therefore show them: they cannot be
    // fetched again.
    EXPECT_EQ(take_pending_notices(state), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(take_pending_notices(state).empty());
}

TEST(OpenStore, OpensTheFileStoreInTheDataDirectoryWithoutAWarning) {
    TempDir tmp;
    // Neither "nested" nor the folder below it exists, so open_store has to create more than one
    // level.
    const auto data_dir = tmp.path() / "nested" / "com.quorvel.app";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto store = open_store(data_dir);
    // Lines on stdout are allowed and thrown away; only stderr has to stay empty.
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store) << store.message();
    EXPECT_EQ(err, "");
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "quorvel.sqlite"));
}

TEST(OpenStore, AStoreThatCannotOpenFallsBackToAWorkingEmptyMemoryStoreWithOneWarning) {
    struct Case {
        // Must be a single path component without a slash, because the expected line below joins
        // it to the parent with one.
        std::string name;    // the data directory's last part
        std::string quoted;  // how the WARNING line writes that part
    };
    const std::vector<Case> cases = {
        {"com.quorvel.app", "com.quorvel.app"},
        {"we\"ird\\name", "we\\\"ird\\\\name"},
        {"line\nbreak\ttab", "line\\nbreak\\ttab"},
        {std::string("bell\x07") + "\x7f", "bell\\u{07}\\u{7f}"},
        {"caf\xC3\xA9 \xE3\x80\x80", "caf\xC3\xA9 \xE3\x80\x80"},  // UTF-8 stays as it is
        {"raw\xFF", "raw\\xff"},
        {"\xFF\x80\x80 \xC0\xAF", "\\xff\\x80\\x80 \\xc0\\xaf"},  // stray and overlong bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        TempDir tmp;
        // The data directory lies below a regular file: it cannot be created
        // (permissions cannot stop a root user).
        const auto blocker = tmp.path() / "blocker";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the store is opened.
        std::ofstream(blocker) << "not a folder";
        const auto data_dir = blocker / c.name;

        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        auto store = open_store(data_dir);
        testing::internal::GetCapturedStdout();
        const std::vector<std::string> err = lines_of(testing::internal::GetCapturedStderr());
        ASSERT_TRUE(store) << store.message();

        ASSERT_EQ(err.size(), 1u);
        // Put together by hand from the parent and the quoted part: data_dir.string() would give
        // the raw bytes, not the escaped form the warning has to show.
        const std::string head =
            "[quorvel] WARNING: failed to open learning DB at \"" + (blocker.string() + "/" + c.quoted) + "\": ";
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the line begins with the head.
        EXPECT_EQ(err[0].rfind(head, 0), 0u) << err[0];
        // Strictly greater, so at least one character of error text stands between head and tail.
        // It has to be an ASSERT, because the subtraction on the next line would wrap around for a
        // line shorter than the tail.
        ASSERT_GT(err[0].size(), head.size() + std::string(kWarningTail).size()) << "the error text is missing";
        EXPECT_EQ(err[0].substr(err[0].size() - std::string(kWarningTail).size()), kWarningTail);

        // An empty store that works, and no file anywhere.
        auto health = (*store)->health();
        ASSERT_TRUE(health) << health.message();
        EXPECT_EQ(health->transcriptions, 0);
        EXPECT_EQ(health->corrections, 0);
        EXPECT_EQ(health->vocabulary, 0);
        // The file in the way is still a plain file: opening did not replace it with a folder to
        // get its way.
        EXPECT_TRUE(std::filesystem::is_regular_file(blocker));
    }
}

// A file that is not a database (random bytes): the session runs on a
// store in memory, the file is left exactly as it was, and the user is told
// once, in words, where it is. A store that opens tells nothing.
TEST(OpenStore, AFileThatIsNoStoreIsLeftAloneAndTheUserIsToldWhereItIs) {
    TempDir tmp;
    const auto data_dir = tmp.path() / "com.quorvel.app";
    std::filesystem::create_directories(data_dir);
    // The bytes follow a fixed formula, so each run tests the same content. They begin 13, 151,
    // 38, which is not the header text of an SQLite file, and the values stay between 0 and 250.
    // The largest product, 8191 * 7919, is about 65 million and fits an int.
    std::string noise;
    for (int i = 0; i < 8192; ++i) {
        noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
    }
    std::ofstream(data_dir / "quorvel.sqlite", std::ios::binary) << noise;

    // Passed as an out-parameter: open_store fills it when it falls back to memory and leaves it
    // empty when the file opens.
    std::optional<std::string> notice;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto store = open_store(data_dir, &notice);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store) << store.message();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, "Your history and learning could not be opened, so quorvel is not keeping them this session: "
                       "what you dictate now is gone when quorvel quits. The store file is left as it was at " +
                           (data_dir / "quorvel.sqlite").string() + ".");
    // Writing a row shows that the replacement store takes data. Comparing the file only
    // afterwards also shows that the row did not reach the disk.
    NewTranscription row;
    row.raw_text = "only in memory";
    row.cleaned_text = "Only in memory.";
    EXPECT_TRUE((*store)->insert_transcription(row));
    // Binary on both sides, so that no line-end translation can alter the bytes being compared.
    std::ifstream in(data_dir / "quorvel.sqlite", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), noise);

    // The counterpart: a folder that does not exist yet gives a store on disk, and the notice must
    // stay empty although a place for it was passed.
    std::optional<std::string> none;
    const auto fresh = tmp.path() / "fresh";
    testing::internal::CaptureStdout();
    auto opened = open_store(fresh, &none);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_FALSE(none);
}

// The steps over the data folder in their order: a start that another copy
// refuses reads and opens nothing; one that goes on has the settings of the
// file, the store open in the folder, and what the user is told once (an
// unreadable settings file, then a store kept in memory).
TEST(OpenDataFolder, ARefusedStartOpensNothingAndOneThatRunsHasItsSettingsStoreAndNotices) {
    struct Case {
        const char* name;
        // Given to the fake as whoever has the folder already; nullopt means it is free.
        std::optional<std::string> holder;
        std::optional<std::string> config;  // "config.json", when there
        bool store_is_noise;
        std::optional<int> exit_status;
        // Compared only when the start goes on; the refused row leaves it empty.
        std::string language;
        // Beginnings only, since the full texts contain the path of the temporary folder. Their
        // order counts: settings first, then the store.
        std::vector<std::string> notice_starts;
    };
    // The refused row has a readable settings file, yet must come back with status 1 and without a
    // store. "en" is what the settings hold when there is no file or none that can be read.
    const std::vector<Case> cases = {
        {"another copy holds the folder", ":3", R"({"language":"fr"})", false, 1, "", {}},
        {"a first start", std::nullopt, std::nullopt, false, std::nullopt, "en", {}},
        {"settings of the file", std::nullopt, R"({"language":"fr"})", false, std::nullopt, "fr", {}},
        {"an unreadable settings file and a store that cannot open", std::nullopt, "{not json", true, std::nullopt,
         "en", {"Your settings could not be read", "Your history and learning could not be opened"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto data_dir = tmp.path() / "com.quorvel.app";
        // Rows without files leave the folder out altogether, so "a first start" also shows that
        // open_data_folder copes with a missing folder.
        if (c.config || c.store_is_noise) {
            std::filesystem::create_directories(data_dir);
        }
        if (c.config) {
            std::ofstream(data_dir / "config.json") << *c.config;
        }
        if (c.store_is_noise) {
            // 4096 equal bytes are no SQLite header, so opening this file as a store has to fail.
            std::ofstream(data_dir / "quorvel.sqlite") << std::string(4096, '\x5a');
        }
        platform::FakeRunningCopy copy;
        copy.data_folder_holder = c.holder;
        platform::MemoryCredentialStore credentials;
        // Starts as an error, so that the ASSERT below fails if the lambda does not assign a
        // result.
        Result<DataFolderStart> started = make_error("not run");
        test::capture([&] { started = open_data_folder(copy, data_dir, credentials, false); });
        ASSERT_TRUE(started) << started.message();
        // Holds for the refused row as well: the lock is asked for exactly once, on a file inside
        // the data folder itself.
        EXPECT_EQ(copy.lock_files, std::vector<std::filesystem::path>{data_dir / "quorvel.lock"});
        EXPECT_EQ(started->exit_status, c.exit_status);
        // A refusal is a successful result carrying a status, not an error. The row ends here
        // because the checks below need an open store.
        if (c.exit_status) {
            EXPECT_FALSE(started->store);
            EXPECT_FALSE(std::filesystem::exists(data_dir / "quorvel.sqlite")) << "the store was opened";
            EXPECT_FALSE(std::filesystem::exists(data_dir / "config.json.bad"));
            continue;
        }
        ASSERT_TRUE(started->store);
        EXPECT_EQ(started->settings.language, c.language);
        // In the row with noise this is the file written above, still in place while the session
        // uses memory; in the other rows opening the store created it.
        EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "quorvel.sqlite"));
        // An ASSERT, because the loop indexes both lists by the same number.
        ASSERT_EQ(started->notices.size(), c.notice_starts.size());
        for (std::size_t i = 0; i < c.notice_starts.size(); ++i) {
            EXPECT_TRUE(started->notices[i].starts_with(c.notice_starts[i])) << started->notices[i];
        }
    }
}

// ---- the model directory ----

TEST(ModelStorageDir, TrimsUnicodeWhiteSpaceAndFallsBackToTheDataDirectory) {
    // Neither this folder nor "/models" has to exist: the test compares path text and creates
    // nothing on disk.
    const std::filesystem::path data = "/data/com.quorvel.app";
    struct Case {
        std::string model_dir;
        std::string expected;
    };
    // Only the ends are trimmed: "\r\n /my models \t" loses three characters in front and two
    // behind but keeps its inner space. Wide blanks take two or three bytes and must go as whole
    // characters. When nothing is left, the data directory is the answer.
    const std::vector<Case> cases = {
        {"", "/data/com.quorvel.app"},
        {"/models", "/models"},
        {"  /models  ", "/models"},
        {"\t/models\n", "/models"},
        {"\r\n /my models \t", "/my models"},
        {"\xE3\x80\x80/models\xC2\xA0", "/models"},    // ideographic and no-break spaces
        {"\xE2\x80\x83/m\xE2\x80\xA8", "/m"},          // em space, line separator
        {" relative/dir ", "relative/dir"},             // stays relative
        {" ", "/data/com.quorvel.app"},
        {"\t\n\r \xE3\x80\x80\xC2\xA0", "/data/com.quorvel.app"},
    };
    for (const Case& c : cases) {
        Settings s;
        s.model_dir = c.model_dir;
        EXPECT_EQ(model_storage_dir(s, data).string(), c.expected) << "modelDir \"" << c.model_dir << "\"";
    }
}

// ---- the model pre-warm ----

// An engine whose loading can fail; remembers the paths it was given and
// reports when it has been asked.
class LoadProbe final : public Transcriber {
public:
    // Without an error text loading succeeds; with one, each load fails with that text.
    explicit LoadProbe(std::optional<std::string> error = std::nullopt) : error_(std::move(error)) {}

    // Notes the path before deciding on failure, so a failed load still counts as a request. The
    // lock is needed because this may run on the pre-warm thread while the test reads.
    Status ensure_loaded(const std::filesystem::path& model_path) override {
        std::lock_guard<std::mutex> g(mu_);
        paths_.push_back(model_path);
        if (error_) {
            return make_error(*error_);
        }
        return ok_status();
    }
    // Demanded by the interface and answered with an error, as pre-warming is only supposed to
    // load.
    Result<TranscribeResult> transcribe_blocking(std::vector<float>, TranscribeOptions) override {
        return make_error("not a transcriber");
    }
    // The stored type is LoadProbe*, so a cast must name exactly that pointer type. The pointer
    // does not own the engine.
    std::any as_any() override { return this; }

    // Returns a copy made under the lock; a reference would let the caller read while another
    // thread appends.
    std::vector<std::filesystem::path> paths() {
        std::lock_guard<std::mutex> g(mu_);
        return paths_;
    }

private:
    // Guards paths_, which grows with each load; error_ is set once in the constructor and not
    // changed afterwards.
    std::mutex mu_;
    std::optional<std::string> error_;
    std::vector<std::filesystem::path> paths_;
};

TEST(ModelPrewarm, LoadsOnlyWhenTheModelDirectoryExists) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "models");
    // A plain file where the folder should be: existing is not enough, it must be a directory.
    std::ofstream(tmp.path() / "a-file") << "x";

    struct Case {
        std::string what;
        std::filesystem::path dir;  // before the trailing separator
        std::optional<std::string> load_error;
        std::string out;
        std::string err;
        // Whether the engine must have been asked; also true in the row where it then fails.
        bool loads;
    };
    const std::vector<Case> cases = {
        {"missing folder", tmp.path() / "nowhere", std::nullopt,
         "[quorvel] Skipping pre-warm: model not downloaded yet\n", "", false},
        {"regular file", tmp.path() / "a-file", std::nullopt,
         "[quorvel] Skipping pre-warm: model not downloaded yet\n", "", false},
        {"existing folder", tmp.path() / "models", std::nullopt, "[quorvel] Whisper model pre-warmed\n", "", true},
        {"engine fails", tmp.path() / "models", "model file is corrupt", "",
         "[quorvel] Pre-warm failed: model file is corrupt\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto engine = std::make_shared<LoadProbe>(c.load_error);
        // Appending an empty component adds a trailing separator, turning ".../models" into
        // ".../models/". The engine has to receive the path in that same form.
        const std::filesystem::path with_separator = c.dir / "";
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Called directly and not through start_model_prewarm, so the output is complete when it
        // returns. A failed load ends in a line on stderr and does not reach the caller.
        prewarm_model(with_separator, engine);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        if (c.loads) {
            ASSERT_EQ(engine->paths().size(), 1u);
            EXPECT_EQ(engine->paths()[0], with_separator);
        } else {
            EXPECT_TRUE(engine->paths().empty());
        }
    }
}

TEST(ModelPrewarm, RunsOnItsOwnThreadWithTheDirectoryItWasGiven) {
    TempDir tmp;
    auto engine = std::make_shared<LoadProbe>();
    const std::filesystem::path dir = tmp.path() / "";
    testing::internal::CaptureStdout();
    // The thread gets its own share of the engine, which raises the use count above 1 while it
    // works.
    ASSERT_TRUE(start_model_prewarm(dir, engine));
    // The thread lets go of the engine when it ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A count of 1 means only the test's pointer is left, so the path is noted and the line
    // printed. After ten seconds the wait gives up, and a stuck thread leads to failed checks
    // instead of an endless run.
    while (engine.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Read only after the wait: ending the capture earlier could miss the line from the other
    // thread.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[quorvel] Whisper model pre-warmed\n");
    EXPECT_EQ(engine->paths(), std::vector<std::filesystem::path>{dir});
}

}  // namespace
}  // namespace quorvel::shell
