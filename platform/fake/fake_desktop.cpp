/*
 * Keeps a clipboard, a key sender and a frontmost window in memory. Locking the guarded state can
 * fail: calls that answer a Result or Status pass that error on, while the others do nothing or
 * answer false or an empty value. A chord goes through send(), which checks for a set error and
 * held keys, records the chord, runs the handler and then may pause. The held and busy flags sit
 * under a second mutex, so waiting on them leaves the recorded state free.
 */
#include "platform/fake/fake_desktop.hpp"

#include <utility>

namespace quorvel::platform {

// ---- FakeClipboard ----

Result<std::optional<std::string>> FakeClipboard::read_text() {
    auto s = state_.lock();
    if (!s.ok()) {
        return s.error();
    }
    if ((*s)->read_error) {
        return make_error(*(*s)->read_error);
    }
    return (*s)->text;
}

Result<std::uint64_t> FakeClipboard::write_text(std::string_view text) {
    auto s = state_.lock();
    if (!s.ok()) {
        return s.error();
    }
    if ((*s)->write_error) {
        return make_error(*(*s)->write_error);
    }
    (*s)->text = std::string(text);
    (*s)->writes.emplace_back(std::string(text));
    // The counter is raised before it is answered, so the first write on a new clipboard answers
    // 1.
    return ++(*s)->serial;
}

Status FakeClipboard::clear() {
    auto s = state_.lock();
    if (!s.ok()) {
        return s.error();
    }
    // The write error covers clearing too, and is checked before anything changes.
    if ((*s)->write_error) {
        return make_error(*(*s)->write_error);
    }
    (*s)->text.reset();
    (*s)->writes.emplace_back(std::nullopt);
    ++(*s)->serial;
    return ok_status();
}

bool FakeClipboard::fetched(std::uint64_t serial) {
    auto s = state_.lock();
    return s.ok() && (*s)->fetched_serial == serial;
}

void FakeClipboard::set_text(std::optional<std::string> text) {
    auto s = state_.lock();
    if (s.ok()) {
        (*s)->text = std::move(text);
        // Raises the serial without adding to writes(): after write_text() answered 1, this makes
        // it 2, so a fetch() then marks 2 and fetched(1) answers false.
        ++(*s)->serial;
    }
}

// Takes no notice of a set read error. Just the latest fetched serial is kept, so fetching newer
// content makes fetched() false for an older one.
std::optional<std::string> FakeClipboard::fetch() {
    auto s = state_.lock();
    if (!s.ok()) {
        return std::nullopt;
    }
    (*s)->fetched_serial = (*s)->serial;
    return (*s)->text;
}

std::optional<std::string> FakeClipboard::peek() {
    auto s = state_.lock();
    return s.ok() ? (*s)->text : std::nullopt;
}

std::vector<std::optional<std::string>> FakeClipboard::writes() {
    auto s = state_.lock();
    return s.ok() ? (*s)->writes : std::vector<std::optional<std::string>>{};
}

void FakeClipboard::set_read_error(std::optional<std::string> message) {
    auto s = state_.lock();
    if (s.ok()) {
        (*s)->read_error = std::move(message);
    }
}

void FakeClipboard::set_write_error(std::optional<std::string> message) {
    auto s = state_.lock();
    if (s.ok()) {
        (*s)->write_error = std::move(message);
    }
}

// ---- FakeKeySender ----

Result<ChordSent> FakeKeySender::send(const KeyChord& chord) {
    std::function<void(const KeyChord&)> handler;
    {
        auto s = state_.lock();
        if (!s.ok()) {
            return s.error();
        }
        if ((*s)->error) {
            return make_error(*(*s)->error);
        }
        {
            // Taken while the state is still locked; code that needs both locks must keep this
            // order to avoid a deadlock.
            std::lock_guard<std::mutex> held(held_mu_);
            if (keys_held_) {
                return ChordSent::keys_held;
            }
        }
        (*s)->sent.push_back(chord);
        handler = (*s)->handler;
    }
    // Outside the lock: the handler may look at the sender itself.
    if (handler) {
        handler(chord);
    }
    std::unique_lock<std::mutex> held(held_mu_);
    if (window_busy_) {
        // Ends before the limit only through stop_waiting(), whose flag is never cleared, so later
        // sends do not pause at all. The chord is out by now, hence the same answer either way.
        held_cv_.wait_for(held, busy_limit_, [this] { return stopped_waiting_; });
    }
    return ChordSent::typed;
}

// A send that is already waiting keeps the deadline it started with.
void FakeKeySender::set_window_busy(bool busy, std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> g(held_mu_);
    window_busy_ = busy;
    busy_limit_ = limit;
}

void FakeKeySender::stop_waiting() {
    {
        std::lock_guard<std::mutex> g(held_mu_);
        stopped_waiting_ = true;
    }
    held_cv_.notify_all();
}

void FakeKeySender::on_send(std::function<void(const KeyChord&)> handler) {
    auto s = state_.lock();
    if (s.ok()) {
        (*s)->handler = std::move(handler);
    }
}

void FakeKeySender::set_error(std::optional<std::string> message) {
    auto s = state_.lock();
    if (s.ok()) {
        (*s)->error = std::move(message);
    }
}

void FakeKeySender::set_keys_held(bool held) {
    {
        std::lock_guard<std::mutex> g(held_mu_);
        keys_held_ = held;
    }
    held_cv_.notify_all();
}

bool FakeKeySender::wait_until_keys_up(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(held_mu_);
    // The condition is checked again on each wake, as stop_waiting() notifies the same variable;
    // false means the keys were still held at the limit.
    return held_cv_.wait_for(g, limit, [this] { return !keys_held_; });
}

std::vector<KeyChord> FakeKeySender::sent() {
    auto s = state_.lock();
    return s.ok() ? (*s)->sent : std::vector<KeyChord>{};
}

// ---- FakeFrontmostWindow ----

std::optional<WindowInfo> FakeFrontmostWindow::query() {
    auto w = window_.lock();
    // A failed lock reads the same as having no window.
    return w.ok() ? **w : std::nullopt;
}

void FakeFrontmostWindow::set(std::optional<WindowInfo> window) {
    auto w = window_.lock();
    if (w.ok()) {
        **w = std::move(window);
    }
}

}  // namespace quorvel::platform
