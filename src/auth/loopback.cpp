/*
 * Receives the browser redirect that ends a Google sign-in, on a port of 127.0.0.1. bind opens the
 * port and starts the server thread; wait_for_callback then supplies the expected state and blocks
 * until a callback is judged, the server ends or the time runs out. Requests are handled on the
 * server's worker threads, which share Impl with the waiting caller under one mutex. The first
 * callback judged settles the flow, and later ones get the failure page.
 */
#include "auth/loopback.hpp"

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "util/text.hpp"

namespace quorvel::loopback {
namespace {

constexpr std::string_view kCallbackPrefix = "/callback";

}  // namespace

Page html(std::string body) { return Page{200, "text/html; charset=utf-8", std::move(body)}; }

const std::string& success_page() {
    static const std::string page =
        "<!doctype html>\n"
        "<html lang=\"en\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<title>quorvel Pro \u2014 signed in</title>\n"
        "<style>\n"
        "html, body { margin: 0; }\n"
        "body { background: #f5efe1; color: #1f1b16; font-family: system-ui, sans-serif; min-height: 100vh;"
        " display: flex; align-items: center; justify-content: center; }\n"
        ".card { background: #fff; border: 1px solid #d8cfb8; border-radius: 10px; padding: 32px;"
        " max-width: 380px; text-align: center; }\n"
        "h1 { font-size: 1.4rem; margin: 0 0 8px; }\n"
        "p { color: #4a4239; margin: 0; }\n"
        "b { color: #b6353a; }\n"
        "</style>\n"
        "</head>\n"
        "<body>\n"
        "<div class=\"card\">\n"
        "<h1>You're signed in.</h1>\n"
        "<p>Return to <b>quorvel Pro</b>. You can close this tab.</p>\n"
        "</div>\n"
        "</body>\n"
        "</html>\n";
    return page;
}

const std::string& failure_page() {
    static const std::string page =
        "<!doctype html>\n"
        "<html lang=\"en\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<title>quorvel Pro \u2014 sign-in failed</title>\n"
        "<style>\n"
        "body { font-family: system-ui, sans-serif; text-align: center; padding: 64px; }\n"
        "</style>\n"
        "</head>\n"
        "<body>\n"
        "<h1>Sign-in failed</h1>\n"
        "<p>Return to quorvel Pro and try again.</p>\n"
        "</body>\n"
        "</html>\n";
    return page;
}

// Undoes form encoding: "a%2Bb+c" becomes "a+b c". A percent sign without two hex digits after it
// stays as it is, so "50%" and "%4" come through unchanged. The bytes are collected before
// text::decode sees them, since one character can span several escapes, as %C3%A9 does in UTF-8.
std::string form_decode(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < value.size() && text::hex_digit_value(value[i + 1]) >= 0 &&
                   text::hex_digit_value(value[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(text::hex_digit_value(value[i + 1]) * 16 + text::hex_digit_value(value[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return text::encode(text::decode(bytes));
}

// Splits at the first '?', so a further one stays part of a value. Keys are compared undecoded,
// pieces without '=' are skipped, and a repeated key keeps its last value: "?state=a&state=b"
// gives b. An absent key leaves nullopt, while "code=" gives an empty string.
CallbackQuery parse_callback_query(std::string_view target) {
    CallbackQuery query;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) {
        return query;
    }
    std::string_view rest = target.substr(mark + 1);
    while (true) {
        const std::size_t amp = rest.find('&');
        // Without another '&' amp is npos, and substr then takes all that remains.
        const std::string_view piece = rest.substr(0, amp);
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view key = piece.substr(0, eq);
            std::optional<std::string>* slot = key == "error"   ? &query.error
                                               : key == "state" ? &query.state
                                               : key == "code"  ? &query.code
                                                                : nullptr;
            if (slot != nullptr) {
                *slot = form_decode(piece.substr(eq + 1));
            }
        }
        if (amp == std::string_view::npos) {
            break;
        }
        rest = rest.substr(amp + 1);
    }
    return query;
}

// The order of the tests decides which error is reported: one sent by Google comes before a
// missing or wrong state, and the code is looked at only once the state matches.
CallbackOutcome judge_callback(const CallbackQuery& query, std::string_view expected_state) {
    if (query.error) {
        return {html(failure_page()), make_error("google: " + *query.error)};
    }
    if (!query.state) {
        // No page is given here, which makes Impl::handle answer with a bare status 500.
        return {std::nullopt, make_error("missing state")};
    }
    if (*query.state != expected_state) {
        return {html(failure_page()), make_error("state mismatch")};
    }
    if (!query.code) {
        return {html(failure_page()), make_error("missing code")};
    }
    return {html(success_page()), *query.code};
}

}  // namespace quorvel::loopback

namespace quorvel::auth {

struct Listener::Impl {
    // Idle lasts until wait_for_callback supplies the expected state, Waiting until a callback is
    // judged or the wait gives up. In Done no further outcome is recorded.
    enum class Phase { Idle, Waiting, Done };

    httplib::Server server;
    std::thread thread;
    std::uint16_t port = 0;

    // Guards the members from phase down to closed. Whoever changes phase or listen_ended must
    // also notify cv, because handlers wait on the first and wait_for_callback on the second and
    // on outcome.
    std::mutex mu;
    std::condition_variable cv;
    Phase phase = Phase::Idle;
    std::string expected_state;
    std::optional<Result<std::string>> outcome;
    bool listen_ended = false;
    bool closed = false;

    static void answer(httplib::Response& res, const loopback::Page& page) {
        res.status = page.status;
        res.set_content(page.body, page.content_type.c_str());
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        if (!std::string_view(req.target).starts_with(loopback::kCallbackPrefix)) {
            res.status = 404;
            res.set_content("not found", "text/plain; charset=utf-8");
            return;
        }
        // The lock is held from the phase test until Done is set, so two callbacks arriving
        // together cannot both store an outcome.
        std::unique_lock<std::mutex> g(mu);
        // A redirect that comes before the wait has begun is held until then.
        cv.wait(g, [this] { return phase != Phase::Idle; });
        if (phase == Phase::Done) {
            // The first callback has already decided this flow.
            answer(res, loopback::html(loopback::failure_page()));
            return;
        }
        loopback::CallbackOutcome decided =
            loopback::judge_callback(loopback::parse_callback_query(req.target), expected_state);
        if (decided.page) {
            answer(res, *decided.page);
        } else {
            res.status = 500;
        }
        // The outcome is stored before the lock is released, so the woken caller finds it together
        // with phase Done.
        outcome.emplace(std::move(decided.code));
        phase = Phase::Done;
        cv.notify_all();
    }

    // Stops accepting, lets the requests in hand be answered, and closes
    // the port.
    void close() {
        {
            std::lock_guard<std::mutex> g(mu);
            if (closed) {
                return;
            }
            // Setting Done and notifying before the join releases handlers still held in Idle;
            // otherwise the join would wait for them forever. The lock is dropped first because
            // those handlers and the ending server thread need it. A second call returns at once,
            // as when the destructor runs after wait_for_callback.
            closed = true;
            phase = Phase::Done;
        }
        cv.notify_all();
        server.stop();
        if (thread.joinable()) {
            thread.join();
        }
    }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
// The old Impl is closed before it is replaced, because destroying a std::thread that is still
// joinable terminates the program.
Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            impl_->close();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Listener::~Listener() {
    if (impl_) {
        impl_->close();
    }
}

// Needs a listener that has not been moved from, since moving leaves impl_ null.
std::uint16_t Listener::port() const { return impl_->port; }

Result<Listener> Listener::bind() {
    auto impl = std::make_unique<Impl>();
    // The handlers and the thread capture this pointer. Impl lives on the heap, so it stays valid
    // when the Listener itself is moved.
    Impl* self = impl.get();
    // One request per connection, and idle connections let go quickly, so
    // that closing never waits long for a silent browser socket.
    self->server.set_keep_alive_max_count(1);
    self->server.set_keep_alive_timeout(1);
    self->server.set_read_timeout(2, 0);
    self->server.new_task_queue = [] { return new httplib::ThreadPool(4); };
    // Every request that reaches routing is answered here, so no routes are registered.
    self->server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
        self->handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // The HTTP library answers 400 by itself to a target it will not split
    // (a second raw "?" in the query, for one) and never routes it. A
    // callback is a callback whatever it holds: it is judged here instead,
    // by its raw target, so that the flow ends with it.
    self->server.set_error_handler(httplib::Server::HandlerWithResponse(
        [self](const httplib::Request& req, httplib::Response& res) {
            // The 404 and 500 that handle sets itself do not match, so a request it has already
            // answered is not judged a second time.
            if (res.status != 400 || !std::string_view(req.target).starts_with(loopback::kCallbackPrefix)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            self->handle(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }));

    // Cleared so that an older error is not reported as the cause; below, errno is copied before
    // building the message can change it.
    errno = 0;
    const int port = self->server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        const int err = errno;
        return make_error(std::string("loopback bind: ") +
                          (err != 0 ? std::strerror(err) : "cannot bind 127.0.0.1"));
    }
    self->port = static_cast<std::uint16_t>(port);

    self->thread = std::thread([self] {
        self->server.listen_after_bind();
        std::lock_guard<std::mutex> g(self->mu);
        // Set however listening ends, which releases both the start-up loop below and a caller in
        // wait_for_callback.
        self->listen_ended = true;
        self->cv.notify_all();
    });
    // stop() only reaches a server whose accept loop has begun.
    while (!self->server.is_running()) {
        {
            std::lock_guard<std::mutex> g(self->mu);
            // If listening ends before is_running is seen, the loop would otherwise never finish.
            // The listener is still returned, and wait_for_callback then reports the error.
            if (self->listen_ended) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Listener(std::move(impl));
}

// Takes the listener by value, so it serves one wait and its port is closed on return, whatever
// the result.
Result<std::string> Listener::wait_for_callback(Listener listener, std::string_view expected_state,
                                                std::chrono::milliseconds timeout) {
    Impl& self = *listener.impl_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Result<std::string>> result;
    {
        std::unique_lock<std::mutex> g(self.mu);
        // The state is written before the phase changes, both under the lock, so a held callback
        // is never compared with an unset state.
        self.expected_state = std::string(expected_state);
        self.phase = Impl::Phase::Waiting;
        self.cv.notify_all();
        self.cv.wait_until(g, deadline, [&self] { return self.outcome.has_value() || self.listen_ended; });
        // The outcome is tested first, so a callback judged just as the time ran out or the server
        // ended still counts.
        if (self.outcome) {
            result = std::move(*self.outcome);
        } else if (self.listen_ended) {
            result = make_error("loopback recv: the listener stopped accepting connections");
        } else {
            result = make_error("sign-in timed out");
        }
        // After a timeout this turns a late callback away with the failure page until the port is
        // closed.
        self.phase = Impl::Phase::Done;
    }
    // Called outside the block above because close takes the same non-recursive mutex. Its join
    // lets the worker finish sending the browser its page before the result is returned.
    listener.impl_->close();
    return std::move(*result);
}

}  // namespace quorvel::auth
