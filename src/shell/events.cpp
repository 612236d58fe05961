/*
 * Carries application events to two kinds of receiver: handlers inside the process and pages that
 * subscribed through the router. An emit collects the matching handlers, runs them one after
 * another on the calling thread, then asks the router for subscribed labels and hands the page
 * sink the payload as compact JSON. The router and the handle each guard their own list with their
 * own mutex. Neither mutex is held while a handler runs or the sink delivers, so a handler may
 * itself emit or register a listener.
 */
#include "shell/events.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "db/json.hpp"

namespace quorvel::shell {

// ---- EventRouter ----

std::uint64_t EventRouter::listen(const std::string& label, const std::string& event) {
    std::lock_guard<std::mutex> g(mu_);
    // Ids count up under the lock and are not reused, so a stale id cannot end a later
    // subscription. A page that subscribes twice to one event gets two ids and must end both.
    const std::uint64_t id = next_id_++;
    subs_.push_back(Subscription{id, label, event});
    return id;
}

void EventRouter::unlisten(const std::string& label, std::uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    // Both id and label must match, so one page cannot end another page's subscription by passing
    // its id.
    std::erase_if(subs_, [&](const Subscription& s) { return s.id == id && s.label == label; });
}

void EventRouter::clear(const std::string& label) {
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(subs_, [&](const Subscription& s) { return s.label == label; });
}

std::vector<std::string> EventRouter::listeners_of(std::string_view event) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> labels;
    for (const Subscription& s : subs_) {
        // Keeps the order of first subscription: entries for main, fixup, main give main, fixup.
        if (s.event == event && std::find(labels.begin(), labels.end(), s.label) == labels.end()) {
            labels.push_back(s.label);
        }
    }
    return labels;
}

// ---- ShellAppHandle ----

ShellAppHandle::ShellAppHandle(std::shared_ptr<platform::PageSink> sink, std::shared_ptr<EventRouter> router)
    : sink_(std::move(sink)), router_(std::move(router)) {}

Status ShellAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::vector<std::shared_ptr<std::function<void(const nlohmann::ordered_json&)>>> handlers;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (const Listener& l : listeners_) {
            if (l.event == event) {
                handlers.push_back(l.handler);
            }
        }
    }
    // The lock is released by now. A handler that registers a listener would otherwise lock the
    // same mutex twice, and its new listener is first reached by the next emit.
    for (const auto& handler : handlers) {
        // A failing listener must not stop the emitter (an engine thread).
        std::optional<std::string> failure;
        try {
            (*handler)(payload);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        if (failure) {
            // A string_view need not end in a null character, so the length goes to printf as the
            // precision.
            std::fprintf(stderr, "[quorvel] Listener of \"%.*s\" failed: %s\n", static_cast<int>(event.size()),
                         event.data(), failure->c_str());
        }
    }
    emit_to_pages(event, payload);
    return ok_status();
}

std::vector<std::string> ShellAppHandle::webview_labels() { return sink_->labels(); }

Status ShellAppHandle::eval_script(std::string_view label, std::string_view script) {
    sink_->eval_script(std::string(label), std::string(script));
    return ok_status();
}

void ShellAppHandle::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
    const std::vector<std::string> labels = router_->listeners_of(event);
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
        return;
    }
    sink_->deliver_event(std::string(label), std::string(event), to_compact_json(payload));
}

void ShellAppHandle::emit_to_pages(std::string_view event, const nlohmann::ordered_json& payload) {
    const std::vector<std::string> labels = router_->listeners_of(event);
    if (labels.empty()) {
        return;
    }
    // Serialised once for all the pages, and not at all when no page subscribed.
    const std::string json = to_compact_json(payload);
    const std::string name(event);
    for (const std::string& label : labels) {
        sink_->deliver_event(label, name, json);
    }
}

void ShellAppHandle::listen(std::string event, std::function<void()> handler) {
    listen_with_payload(std::move(event),
                        [handler = std::move(handler)](const nlohmann::ordered_json& /*payload*/) { handler(); });
}

void ShellAppHandle::listen_with_payload(std::string event,
                                         std::function<void(const nlohmann::ordered_json&)> handler) {
    std::lock_guard<std::mutex> g(mu_);
    // The shared pointer lets emit copy its list without copying the callables, and keeps them
    // valid if this vector reallocates meanwhile.
    listeners_.push_back(Listener{std::move(event),
                                  std::make_shared<std::function<void(const nlohmann::ordered_json&)>>(std::move(handler))});
}

}  // namespace quorvel::shell
