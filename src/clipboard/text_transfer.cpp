#include "clipboard/text_transfer.hpp"

#include <algorithm>
#include <utility>

#include "clipboard/terminals.hpp"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// How often the restore thread looks whether the target fetched the paste.
constexpr std::chrono::milliseconds kRestorerTick{10};

}  // namespace

TextTransfer::TextTransfer(platform::Clipboard& clipboard, platform::KeySender& keys,
                           platform::FrontmostWindow& windows)
    : TextTransfer(clipboard, keys, windows, Timing{}) {}

TextTransfer::TextTransfer(platform::Clipboard& clipboard, platform::KeySender& keys,
                           platform::FrontmostWindow& windows, Timing timing)
    : clipboard_(clipboard), keys_(keys), windows_(windows), timing_(timing) {}

TextTransfer::~TextTransfer() { restore_now(); }

std::string TextTransfer::make_sentinel() {
    const auto first = Clock::now();
    const auto second = Clock::now();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(second - first).count();
    return "__quorvel_fixup_sentinel_" + std::to_string(nanos) + "__";
}

platform::KeyChord TextTransfer::chord(char key) {
    const auto window = windows_.query();
    platform::KeyChord c;
    c.control = true;
    c.shift = window.has_value() && is_terminal(*window);
    c.key = key;
    return c;
}

void TextTransfer::put_back(const std::optional<std::string>& original) noexcept {
    // Failures are ignored: there is nobody left to tell. This also runs on
    // the restore thread, which nothing may leave with an exception.
    try {
        if (original) {
            (void)clipboard_.write_text(*original);
        } else {
            (void)clipboard_.clear();
        }
    } catch (...) {
    }
}

bool TextTransfer::fetched_by_target(std::uint64_t serial) noexcept {
    // A clipboard that cannot tell counts as not fetched: the earlier text
    // then comes back at the fetch limit.
    try {
        return clipboard_.fetched(serial);
    } catch (...) {
        return false;
    }
}

// Called with the operation lock held, which owns the thread.
void TextTransfer::join_restorer(std::thread& restorer, RestorerMode mode) {
    if (restorer.joinable()) {
        restorer_mode_.store(mode);
        restorer.join();
    }
}

void TextTransfer::run_restorer(std::uint64_t serial, Clock::time_point pasted_at) {
    for (;;) {
        const RestorerMode mode = restorer_mode_.load();
        if (mode == RestorerMode::restore_now) {
            break;
        }
        const auto elapsed = Clock::now() - pasted_at;
        const bool fetched = fetched_by_target(serial);
        if (mode == RestorerMode::hand_over) {
            // The next operation takes the earlier text over once the target
            // had its chance to fetch this paste.
            if (fetched || elapsed >= timing_.fetch_limit) {
                return;
            }
        } else if (elapsed >= timing_.fetch_limit || (fetched && elapsed >= timing_.restore_delay)) {
            break;
        }
        std::this_thread::sleep_for(kRestorerTick);
    }
    // The earlier text is written back under the lock, so that user_text()
    // never finds it gone from the slot and not yet on the clipboard.
    auto pending = pending_.lock();
    if (!pending.ok()) {
        return;
    }
    if (std::optional<Pending> due = std::exchange(**pending, std::nullopt)) {
        put_back(due->original);
    }
}

Result<TextTransfer::Earlier> TextTransfer::take_earlier_text() {
    {
        auto pending = pending_.lock();
        if (!pending.ok()) {
            return pending.error();
        }
        if (**pending) {
            Earlier earlier{std::move((**pending)->original), true};
            (*pending)->reset();
            return earlier;
        }
    }
    // A read that failed is tried once more (its owner may only be slow, on
    // a busy machine); a text that cannot be read is never saved as no
    // text: the operation then stops and leaves the clipboard as it is.
    auto read = clipboard_.read_text();
    if (!read.ok()) {
        read = clipboard_.read_text();
    }
    if (!read.ok()) {
        return read.error();
    }
    return Earlier{std::move(read.value()), false};
}

Result<PasteOutcome> TextTransfer::paste_text(std::string_view text, bool* keystroke_tried) {
    auto op = operation_.lock();
    if (!op.ok()) {
        return op.error();
    }
    std::thread& restorer = **op;
    join_restorer(restorer, RestorerMode::hand_over);
    auto earlier = take_earlier_text();
    if (!earlier.ok()) {
        return earlier.error();
    }
    auto written = clipboard_.write_text(text);
    if (!written.ok()) {
        if (earlier->inherited) {
            put_back(earlier->text);
        }
        return written.error();
    }
    const platform::KeyChord keys = chord('v');
    if (keystroke_tried != nullptr) {
        *keystroke_tried = true;
    }
    const Result<platform::ChordSent> sent = keys_.send(keys);
    if (sent.ok() && sent.value() == platform::ChordSent::keys_held) {
        // Nothing reached the window: the text stays for the user to paste.
        return PasteOutcome{false, platform::chord_label(keys)};
    }
    // Even when the keystroke failed: part of it may have reached the target.
    const auto pasted_at = Clock::now();
    {
        auto pending = pending_.lock();
        if (!pending.ok()) {
            put_back(earlier->text);
            return pending.error();
        }
        **pending = Pending{std::move(earlier->text)};
    }
    restorer_mode_.store(RestorerMode::wait);
    restorer = std::thread([this, serial = written.value(), pasted_at] {
        try {
            run_restorer(serial, pasted_at);
        } catch (...) {
            // Nothing leaves the thread with an exception; the restore is lost.
        }
    });
    if (!sent.ok()) {
        return sent.error();
    }
    return PasteOutcome{true, platform::chord_label(keys)};
}

Result<CapturedSelection> TextTransfer::capture_selection() {
    auto op = operation_.lock();
    if (!op.ok()) {
        return op.error();
    }
    std::thread& restorer = **op;
    join_restorer(restorer, RestorerMode::hand_over);
    auto earlier = take_earlier_text();
    if (!earlier.ok()) {
        return earlier.error();
    }
    const std::string sentinel = make_sentinel();
    // A failed write is no reason to stop: the first look then takes whatever
    // text the clipboard holds.
    (void)clipboard_.write_text(sentinel);

    const Result<platform::ChordSent> sent = keys_.send(chord('c'));
    if (!sent.ok()) {
        put_back(earlier->text);
        return sent.error();
    }
    if (sent.value() == platform::ChordSent::keys_held) {
        put_back(earlier->text);
        return CapturedSelection{std::nullopt, true};
    }
    const auto copied_at = Clock::now();
    CapturedSelection selection;
    for (;;) {
        std::this_thread::sleep_for(timing_.capture_poll);
        auto read = clipboard_.read_text();
        if (read.ok() && read->has_value() && **read != sentinel) {
            selection.text = std::move(read.value());
            break;
        }
        if (Clock::now() - copied_at >= timing_.capture_limit) {
            break;
        }
    }
    put_back(earlier->text);
    return selection;
}

Status TextTransfer::copy_text(std::string_view text) {
    auto op = operation_.lock();
    if (!op.ok()) {
        return op.error();
    }
    join_restorer(**op, RestorerMode::restore_now);
    auto written = clipboard_.write_text(text);
    if (!written.ok()) {
        return written.error();
    }
    return ok_status();
}

Result<std::optional<std::string>> TextTransfer::user_text() {
    auto op = operation_.lock();
    if (!op.ok()) {
        return op.error();
    }
    auto pending = pending_.lock();
    if (!pending.ok()) {
        return pending.error();
    }
    if (**pending) {
        return (**pending)->original;
    }
    return clipboard_.read_text();
}

void TextTransfer::restore_now() {
    auto op = operation_.lock();
    if (!op.ok()) {
        return;
    }
    join_restorer(**op, RestorerMode::restore_now);
}

}  // namespace quorvel
