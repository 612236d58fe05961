// A transcription engine for tests: answers queued answers in turn, then a
// set text or error; records what it was given, can say that it streams,
// and can hold its answer back until released.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transcribe/mod.hpp"

namespace quorvel::test {

class FakeTranscriber final : public Transcriber {
public:
    struct Call {
        std::size_t samples = 0;
        TranscribeOptions options;
        std::filesystem::path model_path;
    };

    Status ensure_loaded(const std::filesystem::path& model_path) override {
        std::lock_guard<std::mutex> g(mu_);
        last_model_path_ = model_path;
        return ok_status();
    }

    Result<TranscribeResult> transcribe_blocking(std::vector<float> samples, TranscribeOptions options) override {
        std::unique_lock<std::mutex> lk(mu_);
        calls_.push_back(Call{samples.size(), std::move(options), last_model_path_});
        ++entered_;
        cv_.notify_all();
        cv_.wait_for(lk, std::chrono::seconds(10), [this] { return !holding_; });
        if (!queued_.empty()) {
            Result<TranscribeResult> next = std::move(queued_.front());
            queued_.pop_front();
            return next;
        }
        if (error_) {
            return make_error(*error_);
        }
        return TranscribeResult{answer_, 0.0f};
    }

    bool supports_streaming() const override {
        ++streaming_questions_;
        return streaming_;
    }

    std::any as_any() override { return this; }

    // What the calls answer once the queue is used up.
    void answer(std::string text) {
        std::lock_guard<std::mutex> g(mu_);
        answer_ = std::move(text);
        error_.reset();
    }
    void fail_with(std::string message) {
        std::lock_guard<std::mutex> g(mu_);
        error_ = std::move(message);
    }
    // One call's answer, after those queued before it.
    void queue_answer(std::string text) {
        std::lock_guard<std::mutex> g(mu_);
        queued_.emplace_back(TranscribeResult{std::move(text), 0.0f});
    }
    void queue_failure(std::string message) {
        std::lock_guard<std::mutex> g(mu_);
        queued_.emplace_back(make_error(std::move(message)));
    }
    void set_streaming(bool on) { streaming_ = on; }

    // While held, calls wait (up to 10 s) before they answer.
    void hold() {
        std::lock_guard<std::mutex> g(mu_);
        holding_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(mu_);
            holding_ = false;
        }
        cv_.notify_all();
    }
    // Waits until `n` calls have started.
    bool wait_for_calls(std::size_t n) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }

    std::vector<Call> calls() {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    int streaming_questions() const { return streaming_questions_.load(); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string answer_ = "hello world";
    std::optional<std::string> error_;
    std::deque<Result<TranscribeResult>> queued_;
    bool holding_ = false;
    std::size_t entered_ = 0;
    std::vector<Call> calls_;
    std::filesystem::path last_model_path_;
    std::atomic<bool> streaming_{false};
    mutable std::atomic<int> streaming_questions_{0};
};

}  // namespace quorvel::test
