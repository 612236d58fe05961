#include "shell/toast_relay.hpp"

#include <utility>

#include "recorder/watcher.hpp"
#include "util/text.hpp"

namespace quorvel::shell {

std::string notification_body(std::string_view text, std::size_t max_chars) {
    if (max_chars == 0) {
        max_chars = 1;
    }
    // The notification service takes UTF-8 only: bytes that are no UTF-8
    // (an error page in Latin-1) become U+FFFD, as in the pages' events.
    const std::string valid = text::encode(text::decode(text));
    // Collapse white space first: an HTML error page is mostly line breaks
    // and indentation.
    std::string flat;
    flat.reserve(valid.size());
    for (std::string_view piece : text::split_white_space(valid)) {
        if (!flat.empty()) {
            flat.push_back(' ');
        }
        flat.append(piece);
    }
    if (text::char_count(flat) <= max_chars) {
        return flat;
    }
    std::size_t end = 0;
    for (std::size_t kept = 0; kept + 1 < max_chars && end < flat.size(); ++kept) {
        end += text::char_at(flat, end).len;
    }
    std::string cut(text::trim_end(std::string_view(flat).substr(0, end)));
    cut += "\xE2\x80\xA6";  // …
    return cut;
}

ToastRelay::ToastRelay(std::shared_ptr<platform::DesktopNotifications> notifications)
    : notifications_(std::move(notifications)) {}

void ToastRelay::set_main_visible(bool visible) { main_visible_.store(visible); }

void ToastRelay::set_main_active(bool active) { main_active_.store(active); }

bool ToastRelay::main_in_use() const { return main_visible_.load() && main_active_.load(); }

void ToastRelay::on_toast(const nlohmann::ordered_json& payload) {
    if (!notifications_ || main_in_use() || !payload.is_string()) {
        return;
    }
    const std::string& text = payload.get_ref<const std::string&>();
    // The watcher's give-up message is about learning, not about the
    // dictation just made: the main window shows it.
    if (is_auto_learn_unreadable_toast(text)) {
        return;
    }
    send(text);
}

void ToastRelay::tell(std::string_view text, platform::DesktopNotifications::Answer answered) {
    if (notifications_) {
        send(text, std::move(answered));
    } else if (answered && !notification_body(text).empty()) {
        answered(false);
    }
}

void ToastRelay::send(std::string_view text, platform::DesktopNotifications::Answer answered) {
    const std::string body = notification_body(text);
    if (body.empty()) {
        return;
    }
    notifications_->notify(std::string(kNotificationSummary), body, std::move(answered));
}

}  // namespace quorvel::shell
