// The one-shot loopback listener that receives the browser's redirect at
// the end of a sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::loopback {

// An HTTP answer of the listener.
struct Page {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Status 200, the body, Content-Type "text/html; charset=utf-8".
Page html(std::string body);

// The two answer pages. They are fixed texts: nothing from the request is
// ever written into them.
const std::string& success_page();
const std::string& failure_page();

// The parameters of a callback target that the flow uses. Keys are compared
// without decoding; values are form-decoded; the last occurrence wins.
struct CallbackQuery {
    std::optional<std::string> error;
    std::optional<std::string> state;
    std::optional<std::string> code;
};
CallbackQuery parse_callback_query(std::string_view target);

// A form value decoded: "+" as space, %XX as that byte, then read as UTF-8
// with ill-formed bytes replaced.
std::string form_decode(std::string_view value);

// What a callback means for the flow: the page to answer (none: an empty
// 500) and the code or the error text.
struct CallbackOutcome {
    std::optional<Page> page;
    Result<std::string> code;
};
CallbackOutcome judge_callback(const CallbackQuery& query, std::string_view expected_state);

}  // namespace quorvel::loopback

namespace quorvel::auth {

// The listener of one flow, bound to 127.0.0.1 on a port the system picks.
// It is closed when the wait ends, or when it is destroyed unused.
class Listener {
public:
    // Fails with "loopback bind: " and the system's text.
    static Result<Listener> bind();

    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    std::uint16_t port() const;

    // Waits for the browser's redirect: targets that do not begin with
    // "/callback" get 404 "not found" and the wait goes on; the first
    // callback ends it (later ones get the failure page). Answers the code
    // or the flow's error text; "sign-in timed out" when `timeout` passes.
    // Consumes the listener, which is closed on return.
    static Result<std::string> wait_for_callback(Listener listener, std::string_view expected_state,
                                                 std::chrono::milliseconds timeout);

private:
    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::auth
