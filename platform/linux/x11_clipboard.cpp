/*
 * Reads, writes and empties the X11 CLIPBOARD selection through one background thread that owns
 * the connection and an unmapped window. A public call starts that thread on first use, queues a
 * job for it and blocks until the job has answered. Between jobs the thread handles X events: a
 * written text stays in this process and is handed over whenever another client asks for it, in
 * pieces when it is large. Jobs that wait for a reply keep serving such requests meanwhile. The
 * text, its serial and the transfers under way belong to that thread alone, so they need no lock;
 * the job queue and the stop flag are shared under a mutex.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace quorvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// An incremental hand-over that makes no progress for this long is dropped.
constexpr std::chrono::seconds kOutgoingTimeout{5};

// A Latin-1 byte is the code point of the same value, so each one is simply encoded: E9 becomes C3
// A9.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // Through unsigned char first: where char is signed, E9 would otherwise turn negative and
        // widen to a huge code point.
        text::append_utf8(out, static_cast<char32_t>(static_cast<unsigned char>(c)));
    }
    return out;
}

// Lossy: a code point above FF has no Latin-1 byte and becomes '?'. U+00E9 gives the byte E9,
// U+20AC gives '?'.
std::string utf8_to_latin1(std::string_view utf8) {
    std::string out;
    for (char32_t c : text::decode(utf8)) {
        out.push_back(c <= 0xFF ? static_cast<char>(static_cast<unsigned char>(c)) : '?');
    }
    return out;
}

// Rounds up, so 0.4 ms left waits 1 ms instead of polling with 0 and spinning. A time already past
// gives 0. The upper bound keeps the value within an int; a longer wait still works because
// wait_for polls again until its deadline.
int poll_millis(Clock::duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

}  // namespace

// The connection, the owner window and the thread that serves and reads the
// selection. Every X call on the connection happens on that thread.
class X11Clipboard::Owner {
public:
    static Result<std::unique_ptr<Owner>> start(const Options& options) {
        auto opened = x11::open_display(options.display, "the clipboard");
        if (!opened.ok()) {
            return opened.error();
        }
        const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            // No Owner exists yet to close the connection, so it is closed here. From the
            // constructor on, the Owner holds both the connection and the descriptor.
            x11::close_display(opened.value());
            return make_error("Unknown error while interacting with the clipboard: eventfd failed: " +
                              std::string(std::strerror(errno)));
        }
        return std::unique_ptr<Owner>(new Owner(options, opened.value(), wake));
    }

    // The thread must be joined before the window and the connection go: it uses both until loop
    // returns. After the join, X calls from this thread no longer meet any of its own.
    ~Owner() {
        {
            std::lock_guard<std::mutex> g(queue_mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        XDestroyWindow(display_, window_);
        x11::close_display(display_);
        close(wake_fd_);
    }

    // Runs `job` on the owner thread and waits for its answer.
    template <class R>
    R run(std::function<R()> job) {
        std::promise<R> promise;
        auto answer = promise.get_future();
        {
            std::lock_guard<std::mutex> g(queue_mutex_);
            // Capturing locals by reference is sound because this call does not return before the
            // promise is set. An exception in the job is carried over and thrown again from
            // answer.get() in the caller. Calling run from a job would block forever, as the owner
            // thread would wait for itself.
            jobs_.emplace_back([&] {
                try {
                    promise.set_value(job());
                } catch (...) {
                    promise.set_exception(std::current_exception());
                }
            });
        }
        wake();
        return answer.get();
    }

    // ---- jobs, on the owner thread ----

    Result<std::optional<std::string>> read() {
        // Our own text is answered from memory, without a round trip. No owner at all is an
        // ordinary result, an empty optional, whereas an owner that fails to answer is an error.
        const Window current = XGetSelectionOwner(display_, clipboard_);
        if (current == window_) {
            return text_;
        }
        if (current == None) {
            return std::optional<std::string>();
        }
        // UTF-8 is asked for first because it loses nothing; STRING is for owners that know only
        // Latin-1.
        for (Atom target : {utf8_string_, static_cast<Atom>(XA_STRING)}) {
            // Clears what a transfer given up earlier may have left, so that it isn't read as this
            // answer.
            XDeleteProperty(display_, window_, property_);
            // A real time names this request, so that a late answer to an
            // earlier request that was given up is never taken for its own.
            const Time asked_at = server_time();
            XConvertSelection(display_, clipboard_, target, property_, window_, asked_at);
            XEvent event;
            // When server_time had to fall back to CurrentTime there is no time to compare, and a
            // reply is matched by window, selection and target only.
            const bool answered = wait_for(Clock::now() + options_.read_timeout, event, [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                       e.xselection.selection == clipboard_ && e.xselection.target == target &&
                       (asked_at == CurrentTime || e.xselection.time == asked_at);
            });
            if (!answered) {
                return not_handed_over();
            }
            if (event.xselection.property == None) {
                continue;  // refused: try the next form
            }
            auto value = take_property();
            if (!value) {
                return not_handed_over();
            }
            // take_property has just deleted the INCR marker, and that deletion is the owner's
            // signal to start sending pieces.
            if (value->type == incr_) {
                value = receive_incrementally();
                if (!value) {
                    return not_handed_over();
                }
            }
            // The type of the data that came decides, not the target asked for. Other types are
            // passed on byte for byte.
            if (value->type == XA_STRING) {
                return std::optional<std::string>(latin1_to_utf8(value->bytes));
            }
            return std::optional<std::string>(std::move(value->bytes));
        }
        // Both forms were refused: the clipboard holds something that isn't text, which reads as
        // no text and not as an error.
        return std::optional<std::string>();
    }

    Result<std::uint64_t> write(std::string_view text) {
        const Time time = server_time();
        // The server silently ignores a request whose time is older than the last change of owner,
        // so success is checked by asking who owns the selection now. The text and the serial
        // change only after that check: a failed write leaves them as they were.
        XSetSelectionOwner(display_, clipboard_, window_, time);
        if (XGetSelectionOwner(display_, clipboard_) != window_) {
            return make_error(
                "Unknown error while interacting with the clipboard: the X server did not hand the CLIPBOARD "
                "selection over");
        }
        text_ = std::string(text);
        owned_since_ = time;
        return ++serial_;
    }

    Status clear() {
        const Time time = server_time();
        XSetSelectionOwner(display_, clipboard_, None, time);
        text_.reset();
        // Clearing uses up a serial as well: a write that got 1, then a clear, and the next write
        // gets 3.
        ++serial_;
        if (XGetSelectionOwner(display_, clipboard_) != None) {
            return make_error(
                "Unknown error while interacting with the clipboard: the CLIPBOARD selection could not be emptied");
        }
        return ok_status();
    }

    // Serial of the text last handed over in full. Serials start at 1, so 0 stands for none yet.
    // Atomic because the owner thread stores it while callers of fetched load it.
    std::atomic<std::uint64_t> fetched_serial{0};

private:
    // One property as read from our window. For an INCR marker only the type counts and the bytes
    // stay empty.
    struct Value {
        Atom type = None;
        std::string bytes;
    };

    // A text handed over in pieces to one requestor.
    struct Outgoing {
        Window requestor = None;
        Atom property = None;
        Atom type = None;
        // A copy of its own, already converted to the requestor's form, so a later write or clear
        // doesn't alter a transfer under way.
        std::string data;
        std::size_t offset = 0;
        // The serial of the text this transfer began with, which may no longer be the current one
        // when it ends.
        std::uint64_t serial = 0;
        // Moved forward with every piece, so it limits a stall and not the whole transfer.
        Clock::time_point deadline;
    };

    Owner(const Options& options, Display* display, int wake_fd)
        : options_(options), display_(display), wake_fd_(wake_fd) {
        const Window root = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
        // Both server_time and receive_incrementally wait for property changes on this window;
        // without the mask they would time out.
        XSelectInput(display_, window_, PropertyChangeMask);
        // The order matters: the atoms below are picked by their position in this list.
        const char* names[] = {"CLIPBOARD", "UTF8_STRING", "TARGETS",    "TIMESTAMP",
                               "INCR",      "TEXT",        "text/plain;charset=utf-8", "text/plain",
                               "QUORVEL_CLIPBOARD",        "QUORVEL_TIME"};
        Atom atoms[std::size(names)] = {};
        XInternAtoms(display_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
        clipboard_ = atoms[0];
        utf8_string_ = atoms[1];
        targets_ = atoms[2];
        timestamp_ = atoms[3];
        incr_ = atoms[4];
        text_atom_ = atoms[5];
        text_plain_utf8_ = atoms[6];
        text_plain_ = atoms[7];
        property_ = atoms[8];
        time_property_ = atoms[9];
        XSync(display_, False);
        // Started last, when the window and the atoms are ready. From here on the connection
        // belongs to the new thread.
        thread_ = std::thread([this] { loop(); });
    }

    // A read that gave up: the text is unknown, which is not the same as no
    // text (whoever saves the clipboard must not save it as empty).
    static Result<std::optional<std::string>> not_handed_over() {
        return make_error(
            "Unknown error while interacting with the clipboard: the clipboard's owner did not hand its text over "
            "in time");
    }

    // The eventfd adds up what is written, so several wakes before the thread looks count as one.
    // That is enough, since loop takes the whole queue at once.
    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

    void loop() {
        for (;;) {
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard<std::mutex> g(queue_mutex_);
                if (stopping_) {
                    return;
                }
                // Taking the queue over lets jobs run without the lock, so callers can go on
                // queueing. A job added after this swap has also written to the wake descriptor,
                // so the poll below returns at once and the next round runs it.
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) {
                // By default Xlib ends the process on a protocol error, so each job runs with
                // errors trapped.
                x11::ErrorTrap trap(display_);
                job();
            }
            // A job may leave events in Xlib's own queue, where polling the socket can't see them;
            // they are handled before sleeping.
            pump();
            expire_outgoing();
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            // With no transfer under way the thread sleeps until an event or a wake. Otherwise it
            // looks up every 200 ms at the latest, so a stalled requestor is dropped even if
            // nothing else happens.
            poll(fds, 2, outgoing_.empty() ? -1 : 200);
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
            }
        }
    }

    void pump() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            dispatch(event);
        }
    }

    // Handles events until one that `wanted` accepts arrives (true, in
    // `event`) or the deadline passes (false). Requests to us are served
    // meanwhile.
    bool wait_for(Clock::time_point deadline, XEvent& event, const std::function<bool(const XEvent&)>& wanted) {
        for (;;) {
            // Queued events are looked at before the clock, so an answer that has already arrived
            // is accepted even when the deadline has just passed. XPending also flushes our
            // requests, without which no answer would come.
            while (XPending(display_) > 0) {
                XNextEvent(display_, &event);
                if (wanted(event)) {
                    return true;
                }
                dispatch(event);
            }
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return false;
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            poll(&fd, 1, poll_millis(left));
        }
    }

    // A timestamp from the server, for taking the selection (ICCCM asks for
    // a real one): the time of a zero-length change to a property of ours.
    Time server_time() {
        unsigned char nothing = 0;
        // Appending zero bytes leaves the property's content alone but still makes the server
        // report a change, stamped with its time.
        XChangeProperty(display_, window_, time_property_, XA_STRING, 8, PropModeAppend, &nothing, 0);
        XEvent event;
        if (wait_for(Clock::now() + std::chrono::seconds(1), event, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == time_property_;
            })) {
            return event.xproperty.time;
        }
        return CurrentTime;
    }

    // Reads and deletes our transfer property; nothing when it isn't 8-bit data.
    std::optional<Value> take_property() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, hence the division by four; it is large enough to take
        // the whole value in one read. The True argument deletes the property once it is read,
        // which in an incremental transfer asks the sender for the next piece.
        const int status = XGetWindowProperty(display_, window_, property_, 0, std::numeric_limits<long>::max() / 4,
                                              True, AnyPropertyType, &type, &format, &count, &after, &data);
        if (status != Success || type == None) {
            if (data != nullptr) {
                XFree(data);
            }
            return std::nullopt;
        }
        Value value;
        value.type = type;
        if (format == 8 && data != nullptr) {
            // Only 8-bit data is text. An INCR marker comes in another format and passes with
            // empty bytes; other formats are refused.
            value.bytes.assign(reinterpret_cast<const char*>(data), count);
        } else if (type != incr_) {
            XFree(data);
            return std::nullopt;
        }
        if (data != nullptr) {
            XFree(data);
        }
        return value;
    }

    // The pieces of an incremental transfer, until the empty one.
    std::optional<Value> receive_incrementally() {
        Value whole;
        for (;;) {
            XEvent event;
            // The time limit starts anew for each piece, so a long transfer may take longer than
            // read_timeout in all. Only new values count, because our own deletions of the
            // property are reported here too.
            if (!wait_for(Clock::now() + options_.read_timeout, event, [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window_ &&
                           e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
                })) {
                return std::nullopt;
            }
            auto piece = take_property();
            if (!piece || piece->type == incr_) {
                // Gone, or a second start: a piece of no transfer of ours.
                return std::nullopt;
            }
            // Pieces "ab", "cd" and an empty one give "abcd". When the first piece is already
            // empty, the result is an empty text.
            if (piece->bytes.empty()) {
                return whole;
            }
            whole.type = piece->type;
            whole.bytes += piece->bytes;
        }
    }

    void dispatch(const XEvent& event) {
        switch (event.type) {
            case SelectionRequest:
                serve(event.xselectionrequest);
                break;
            case SelectionClear:
                // The event may be old news: if another client took the selection and a write has
                // since taken it back, we own it again and the text must stay.
                if (event.xselectionclear.selection == clipboard_ &&
                    XGetSelectionOwner(display_, clipboard_) != window_) {
                    text_.reset();
                }
                break;
            case PropertyNotify:
                // A requestor deleting the property means it has read the last piece and wants the
                // next. Deletions on our own window come from our reads and are left out.
                if (event.xproperty.state == PropertyDelete && event.xproperty.window != window_) {
                    continue_outgoing(event.xproperty.window, event.xproperty.atom);
                }
                break;
            default:
                break;
        }
    }

    bool is_text_target(Atom target) const {
        return target == utf8_string_ || target == XA_STRING || target == text_atom_ || target == text_plain_utf8_ ||
               target == text_plain_;
    }

    void serve(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = display_;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        // None tells the requestor it was refused. It stays so for an unknown target, or when we
        // have no text to give.
        reply.xselection.property = None;
        // Obsolete clients leave the property out: the target names it then.
        const Atom property = request.property == None ? request.target : request.property;
        const bool ours = request.selection == clipboard_ && request.owner == window_ && text_.has_value();

        // A requestor that asks again into a property whose incremental
        // transfer is under way gave that transfer up (a reader's time
        // limit on a busy machine): the answer below replaces it. Left
        // running, its next piece would go out when the requestor clears
        // the property for the new answer, and the requestor would read
        // that piece as the new text.
        drop_outgoing(request.requestor, property);

        // The window belongs to another client and can vanish at any moment, which would raise an
        // X error on the calls below.
        x11::ErrorTrap trap(display_);
        bool delivered = false;
        bool incremental = false;
        if (ours && request.target == targets_) {
            const Atom list[] = {targets_,    timestamp_,       utf8_string_, static_cast<Atom>(XA_STRING),
                                 text_atom_,  text_plain_utf8_, text_plain_};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list), static_cast<int>(std::size(list)));
            reply.xselection.property = property;
        } else if (ours && request.target == timestamp_) {
            // Xlib takes 32-bit property data as an array of long, even where long has 64 bits, so
            // an int would not do here.
            const long time = static_cast<long>(owned_since_);
            XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            reply.xselection.property = property;
        } else if (ours && is_text_target(request.target)) {
            Atom type = utf8_string_;
            std::string data;
            // STRING and text/plain get Latin-1, with '?' for what it lacks. TEXT is answered as
            // UTF8_STRING, so the reply's type can differ from the target.
            if (request.target == XA_STRING || request.target == text_plain_) {
                type = request.target;
                data = utf8_to_latin1(*text_);
            } else {
                type = request.target == text_plain_utf8_ ? text_plain_utf8_ : utf8_string_;
                data = *text_;
            }
            if (data.size() > options_.chunk_size) {
                // Watching must begin before the marker is written: the requestor may delete it at
                // once, and a deletion missed here would stall the transfer.
                XSelectInput(display_, request.requestor, PropertyChangeMask);
                const long size = static_cast<long>(data.size());
                XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                outgoing_.push_back(Outgoing{request.requestor, property, type, std::move(data), 0, serial_,
                                             Clock::now() + kOutgoingTimeout});
                incremental = true;
            } else {
                XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
                // Counts as handed over once the property is stored. Answers to TARGETS and
                // TIMESTAMP don't count, since they carry no text.
                delivered = true;
            }
            reply.xselection.property = property;
        }
        if (trap.sync() != 0) {
            // The requestor went away, or the server refused the data.
            reply.xselection.property = None;
            delivered = false;
            if (incremental) {
                // The transfer added above is still the last one, as no event is handled in
                // between.
                outgoing_.pop_back();
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
        if (delivered) {
            fetched_serial.store(serial_);
        }
    }

    void continue_outgoing(Window requestor, Atom property) {
        auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) {
            return o.requestor == requestor && o.property == property;
        });
        if (it == outgoing_.end()) {
            return;
        }
        x11::ErrorTrap trap(display_);
        // At the end of the data this is 0, which makes the closing empty piece. With a chunk size
        // of 100, a text of 250 bytes goes out as 100, 100, 50 and 0, one for each deletion by the
        // requestor.
        const std::size_t size = std::min(options_.chunk_size, it->data.size() - it->offset);
        XChangeProperty(display_, requestor, property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(size));
        it->offset += size;
        it->deadline = Clock::now() + kOutgoingTimeout;
        const bool failed = trap.sync() != 0;
        if (size == 0 || failed) {
            // The empty piece ends the transfer.
            if (!failed) {
                // The transfer's own serial and not serial_: a newer text may have been written
                // while the pieces went out.
                fetched_serial.store(it->serial);
            }
            // Erased first, because stop_watching looks through the transfers that remain.
            outgoing_.erase(it);
            stop_watching(requestor);
        }
    }

    void drop_outgoing(Window requestor, Atom property) {
        const auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) {
            return o.requestor == requestor && o.property == property;
        });
        if (it != outgoing_.end()) {
            outgoing_.erase(it);
            stop_watching(requestor);
        }
    }

    void expire_outgoing() {
        const auto now = Clock::now();
        for (auto it = outgoing_.begin(); it != outgoing_.end();) {
            if (it->deadline <= now) {
                // Copied before the erase, which invalidates the iterator's element.
                const Window requestor = it->requestor;
                it = outgoing_.erase(it);
                stop_watching(requestor);
            } else {
                ++it;
            }
        }
    }

    void stop_watching(Window requestor) {
        // One window can take several transfers into different properties. Its events are given up
        // only after the last of them, or the others would never see their deletions.
        const bool still_used = std::any_of(outgoing_.begin(), outgoing_.end(),
                                            [&](const Outgoing& o) { return o.requestor == requestor; });
        if (!still_used) {
            x11::ErrorTrap trap(display_);
            XSelectInput(display_, requestor, NoEventMask);
        }
    }

    const Options options_;
    Display* display_;
    int wake_fd_;
    Window window_ = None;
    Atom clipboard_ = None, utf8_string_ = None, targets_ = None, timestamp_ = None, incr_ = None,
         text_atom_ = None, text_plain_utf8_ = None, text_plain_ = None, property_ = None, time_property_ = None;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> jobs_;  // guarded by queue_mutex_
    bool stopping_ = false;                   // guarded by queue_mutex_
    std::thread thread_;

    // Owner thread only.
    std::optional<std::string> text_;
    // The server time at which we took the selection, given out for the TIMESTAMP target.
    Time owned_since_ = CurrentTime;
    std::uint64_t serial_ = 0;
    std::vector<Outgoing> outgoing_;
};

X11Clipboard::X11Clipboard() : X11Clipboard(Options{}) {}

// Nothing connects here: a missing display shows up as an error from the first call that needs the
// clipboard.
X11Clipboard::X11Clipboard(Options options) : options_(std::move(options)) {}

X11Clipboard::~X11Clipboard() = default;

// The mutex keeps two first callers from starting two owners. A failed start leaves owner_ empty,
// so the next call tries again. Once made, the owner is kept, so the pointer stays good after the
// lock is released, until this object is destroyed.
Result<X11Clipboard::Owner*> X11Clipboard::owner() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!owner_) {
        auto started = Owner::start(options_);
        if (!started.ok()) {
            return started.error();
        }
        owner_ = std::move(started.value());
    }
    return owner_.get();
}

Result<std::optional<std::string>> X11Clipboard::read_text() {
    auto o = owner();
    if (!o.ok()) {
        return o.error();
    }
    Owner* owner = o.value();
    // The mutex is already free while this waits, so a slow clipboard owner holds up other jobs
    // but not fetched.
    return owner->run<Result<std::optional<std::string>>>([owner] { return owner->read(); });
}

Result<std::uint64_t> X11Clipboard::write_text(std::string_view text) {
    auto o = owner();
    if (!o.ok()) {
        return o.error();
    }
    Owner* owner = o.value();
    // The view into the caller's text is enough, since run blocks until write has copied it.
    return owner->run<Result<std::uint64_t>>([owner, text] { return owner->write(text); });
}

Status X11Clipboard::clear() {
    auto o = owner();
    if (!o.ok()) {
        return o.error();
    }
    Owner* owner = o.value();
    return owner->run<Status>([owner] { return owner->clear(); });
}

// True only while this is the last text handed over: once text 3 has been fetched, asking for 2
// gives false. It never starts an owner, and without one nothing can have been fetched.
bool X11Clipboard::fetched(std::uint64_t serial) {
    std::lock_guard<std::mutex> g(mutex_);
    return owner_ && owner_->fetched_serial.load() == serial;
}

}  // namespace quorvel::platform
