// Events of the application: in-process listeners, and the pages that
// subscribed to an event through the bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "platform/page_sink.hpp"

namespace quorvel::shell {

// Which page listens to which event. A page's subscriptions end when it
// starts loading a new document. Thread-safe.
class EventRouter {
public:
    // Subscribes the page of window `label` to `event`; answers the id.
    std::uint64_t listen(const std::string& label, const std::string& event);
    // Ends one subscription; unknown ids are ignored.
    void unlisten(const std::string& label, std::uint64_t id);
    // Ends every subscription of the page of `label`.
    void clear(const std::string& label);
    // The labels with at least one subscription to `event`, each once.
    std::vector<std::string> listeners_of(std::string_view event) const;

private:
    struct Subscription {
        std::uint64_t id;
        std::string label;
        std::string event;
    };
    mutable std::mutex mu_;
    std::uint64_t next_id_ = 1;
    std::vector<Subscription> subs_;
};

// The application handle of the running program: emit reaches the
// in-process listeners (on the emitting thread) and every subscribed page.
class ShellAppHandle final : public AppHandle {
public:
    ShellAppHandle(std::shared_ptr<platform::PageSink> sink, std::shared_ptr<EventRouter> router);

    Status emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    std::vector<std::string> webview_labels() override;
    Status eval_script(std::string_view label, std::string_view script) override;

    // Sends `event` to the page of `label` only, when it subscribed.
    void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload);
    // Sends `event` to the subscribed pages only, not to in-process listeners
    // (what a page's own emit does).
    void emit_to_pages(std::string_view event, const nlohmann::ordered_json& payload);

    // Registers an in-process listener; it ignores the payload. Listeners run
    // on the emitting thread and must not block.
    void listen(std::string event, std::function<void()> handler);
    // The same, for a listener that reads the payload.
    void listen_with_payload(std::string event, std::function<void(const nlohmann::ordered_json&)> handler);

    const std::shared_ptr<EventRouter>& router() const { return router_; }

private:
    struct Listener {
        std::string event;
        std::shared_ptr<std::function<void(const nlohmann::ordered_json&)>> handler;
    };
    std::shared_ptr<platform::PageSink> sink_;
    std::shared_ptr<EventRouter> router_;
    std::mutex mu_;
    std::vector<Listener> listeners_;
};

}  // namespace quorvel::shell
