// An application handle that records what the engine sends, for tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_handle.hpp"

namespace quorvel::test {

// One mutex covers the labels and both records, and the readers return copies, so a test may look
// while another thread is still sending. Events and scripts are kept in separate lists, so their
// order relative to each other is not recorded.
class FakeAppHandle final : public AppHandle {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    struct Script {
        std::string label;
        std::string script;
    };

    explicit FakeAppHandle(std::vector<std::string> labels = {"main", "overlay", "overlay-2", "fixup", "captions"})
        : labels_(std::move(labels)) {}

    Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard<std::mutex> g(mu_);
        // The name is copied into a string because the view need not outlive the call.
        events_.push_back(Event{std::string(event), payload});
        return ok_status();
    }
    std::vector<std::string> webview_labels() override {
        std::lock_guard<std::mutex> g(mu_);
        return labels_;
    }
    Status eval_script(std::string_view label, std::string_view script) override {
        std::lock_guard<std::mutex> g(mu_);
        // Recorded before the failure check, so a script that is made to fail still shows up in
        // scripts().
        scripts_.push_back(Script{std::string(label), std::string(script)});
        if (label == failing_label_) {
            return make_error("script failed");
        }
        return ok_status();
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    std::vector<std::string> event_names() {
        // In order of emission, with repeats kept.
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::string> out;
        for (const auto& e : events_) {
            out.push_back(e.name);
        }
        return out;
    }
    std::vector<Script> scripts() {
        std::lock_guard<std::mutex> g(mu_);
        return scripts_;
    }
    void fail_scripts_in(std::string label) {
        std::lock_guard<std::mutex> g(mu_);
        // Holds one label at a time: a second call replaces the first.
        failing_label_ = std::move(label);
    }
    void clear() {
        // Forgets only what was recorded; the labels and a failure set by fail_scripts_in() stay
        // in force.
        std::lock_guard<std::mutex> g(mu_);
        events_.clear();
        scripts_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::string> labels_;
    std::vector<Event> events_;
    std::vector<Script> scripts_;
    std::string failing_label_;
};

}  // namespace quorvel::test
