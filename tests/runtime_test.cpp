#include "runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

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
    analytics::set_sender(nullptr);
}

TEST(ModelStorageDir, TrimmedSettingElseDataDir) {
    Settings s;
    EXPECT_EQ(model_storage_dir(s, "/data/com.quorvel.app"), "/data/com.quorvel.app");
    s.model_dir = " \t ";
    EXPECT_EQ(model_storage_dir(s, "/data/com.quorvel.app"), "/data/com.quorvel.app");
    s.model_dir = "  /models/x \u00A0";
    EXPECT_EQ(model_storage_dir(s, "/data/com.quorvel.app"), "/models/x");
}

}  // namespace
}  // namespace quorvel
