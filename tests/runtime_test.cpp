/*
 * Runs jobs and tasks through the runtime on real threads and checks what reaches the caller, then
 * the analytics hand-off and the choice of the model folder. A blocking job returns its value or
 * its exception's text in a result, while a spawned task reports a failure on stderr. Work nobody
 * waits for is watched through atomics that eventually polls.
 */
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "analytics.hpp"
#include "app_state.hpp"

namespace quorvel {
namespace {

TEST(Runtime, BlockingJobsAnswerOrDescribeTheirFailure) {
    auto value = runtime::run_blocking([] { return 42; });
    ASSERT_TRUE(value);
    EXPECT_EQ(value.value(), 42);

    auto failed = runtime::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.message(), "job failed: boom");

    bool ran = false;
    auto done = runtime::run_blocking([&] { ran = true; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(ran);
}

// The caller may free whatever a job's captures refer to as soon as it has
// the answer, so the job lets go of its captures on its own thread before it
// answers.
TEST(Runtime, ABlockingJobHasReleasedItsCapturesWhenItsAnswerArrives) {
    struct Release {
        std::atomic<bool> done{false};
        std::thread::id by;
    };
    class Owned {
    public:
        explicit Owned(std::shared_ptr<Release> release) : release_(std::move(release)) {}
        // A move empties the source's pointer, so of the Owned objects a capture passes through,
        // only the last holder sleeps and reports.
        Owned(Owned&& other) noexcept = default;
        Owned& operator=(Owned&&) = delete;
        ~Owned() {
            if (release_) {
                // A slow release, like a last reference whose object still
                // writes somewhere on its way out.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // by is a plain field: it is written before done is stored, so a reader that has
                // seen done as true may read it.
                release_->by = std::this_thread::get_id();
                release_->done.store(true);
            }
        }

    private:
        std::shared_ptr<Release> release_;
    };

    auto answered = std::make_shared<Release>();
    auto answer = runtime::run_blocking([owned = Owned(answered)] { return 7; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.value(), 7);
    ASSERT_TRUE(answered->done.load()) << "the answer came before the job released what it owned";
    EXPECT_NE(answered->by, std::this_thread::get_id());

    auto failed_release = std::make_shared<Release>();
    auto failed = runtime::run_blocking([owned = Owned(failed_release)]() -> int { throw std::runtime_error("no"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.message(), "job failed: no");
    ASSERT_TRUE(failed_release->done.load());
    EXPECT_NE(failed_release->by, std::this_thread::get_id());
}

// Gives the condition 500 rounds of 2 ms, about a second, to come true. The call after the loop
// still counts a change made during the final sleep.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 500 && !pred(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

TEST(Runtime, AFailingTaskIsLoggedAndOthersGoOn) {
    std::atomic<int> ran{0};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(runtime::spawn("doomed", [] { throw std::runtime_error("bad state"); }));
    ASSERT_TRUE(runtime::spawn("fine", [&] { ran = 1; }));
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
    // The tasks may finish in either order, so ran being 1 says nothing about doomed; the pause
    // leaves time for its line before the capture ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quorvel] task doomed stopped: job failed: bad state\n");
}

TEST(Analytics, TrackHandsTheEventToTheSenderWithoutWaiting) {
    std::atomic<bool> sent{false};
    std::string got_event;
    std::string got_id;
    nlohmann::ordered_json got_props;
    analytics::set_sender([&](const std::string& e, const std::string& id, const nlohmann::ordered_json& p) {
        got_event = e;
        got_id = id;
        got_props = p;
        sent = true;
    });
    analytics::track("dictation_completed", "sub-1", nlohmann::ordered_json{{"words", 3}});
    EXPECT_TRUE(eventually([&] { return sent.load(); }));
    EXPECT_EQ(got_event, "dictation_completed");
    EXPECT_EQ(got_id, "sub-1");
    EXPECT_EQ(got_props.dump(), R"({"words":3})");
    // The sender refers to this test's locals, so it is replaced before they go out of scope.
    analytics::set_sender(nullptr);
}

TEST(ModelStorageDir, TrimmedSettingElseDataDir) {
    Settings s;
    EXPECT_EQ(model_storage_dir(s, "/data/com.quorvel.app"), "/data/com.quorvel.app");
    s.model_dir = " \t ";
    EXPECT_EQ(model_storage_dir(s, "/data/com.quorvel.app"), "/data/com.quorvel.app");
    // The trailing U+00A0 is a no-break space: trimming has to go beyond the ASCII blanks of the
    // case above.
    s.model_dir = "  /models/x \u00A0";
    EXPECT_EQ(model_storage_dir(s, "/data/com.quorvel.app"), "/models/x");
}

}  // namespace
}  // namespace quorvel
