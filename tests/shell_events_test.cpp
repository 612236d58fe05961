// Events of the running program: which pages receive an event, the
// in-process listeners and the thread they run on, and the subscriptions
// that end with a page.
#include "shell/events.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_shell.hpp"

namespace quorvel::shell {
namespace {

using Lines = std::vector<std::string>;

// The sink and router are declared before `app` because members are initialised in declaration
// order and `app` is built from both. They are shared pointers, so a test can subscribe pages on
// the router and read from the sink what the handle delivered.
struct Handle {
    std::shared_ptr<platform::FakePageSink> sink = std::make_shared<platform::FakePageSink>();
    std::shared_ptr<EventRouter> router = std::make_shared<EventRouter>();
    ShellAppHandle app{sink, router};

    // Each delivery as "label event payload".
    Lines deliveries() {
        // The payload is taken as raw JSON text, so a string keeps its quotes and the comparison
        // also pins spacing and key order.
        Lines out;
        for (const auto& d : sink->deliveries()) {
            out.push_back(d.label + " " + d.event + " " + d.payload_json);
        }
        return out;
    }
};

TEST(EventRouter, SubscriptionsByPageAndEvent) {
    EventRouter router;
    const auto a = router.listen("main", "toast");
    const auto b = router.listen("main", "toast");  // a second subscription of the same page
    const auto c = router.listen("overlay", "toast");
    const auto d = router.listen("fixup", "fixup://event");
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(c, d);
    // Ids `a` and `b` both belong to "main", yet the page is listed once. Event names are compared
    // with case, so "Toast" finds nobody.
    EXPECT_EQ(router.listeners_of("toast"), (Lines{"main", "overlay"}));
    EXPECT_EQ(router.listeners_of("fixup://event"), Lines{"fixup"});
    EXPECT_EQ(router.listeners_of("Toast"), Lines{});

    // An id is ended only by the page that holds it; unknown ids do nothing.
    router.unlisten("overlay", a);
    router.unlisten("main", 999);
    EXPECT_EQ(router.listeners_of("toast"), (Lines{"main", "overlay"}));
    // `b` still holds the page in the list after `a` ends; "main" drops out only when its last
    // subscription goes, at the `unlisten` of `b`.
    router.unlisten("main", a);
    EXPECT_EQ(router.listeners_of("toast"), (Lines{"main", "overlay"}));
    router.unlisten("main", b);
    EXPECT_EQ(router.listeners_of("toast"), Lines{"overlay"});

    // A page that loads a new document loses all of its subscriptions.
    router.listen("overlay", "recording-state");
    router.clear("overlay");
    EXPECT_EQ(router.listeners_of("toast"), Lines{});
    EXPECT_EQ(router.listeners_of("recording-state"), Lines{});
    EXPECT_EQ(router.listeners_of("fixup://event"), Lines{"fixup"});
}

TEST(ShellAppHandle, EmitReachesSubscribedPagesOnlyWithCompactJson) {
    Handle h;
    h.router->listen("main", "learning://changed");
    h.router->listen("main", "toast");
    h.router->listen("main", "toast");
    h.router->listen("captions", "transcription://final");

    // `ordered_json` keeps insertion order, so "text" comes out before "n"; plain `nlohmann::json`
    // sorts its keys and would put "n" first. The expected text also shows the accented letter
    // passed on as UTF-8 bytes and not as an escape.
    nlohmann::ordered_json payload = {{"text", "caf\xC3\xA9 \"quoted\""}, {"n", 2}};
    ASSERT_TRUE(h.app.emit("transcription://final", payload));
    ASSERT_TRUE(h.app.emit("toast", "Cloud is rate-limited, please retry shortly"));
    ASSERT_TRUE(h.app.emit("recording-state", "Ready"));  // nobody listens
    // "main" subscribed twice to "toast" and still gets one delivery. The emit of
    // "recording-state" succeeded and left no entry.
    EXPECT_EQ(h.deliveries(), (Lines{
                                  "captions transcription://final {\"text\":\"caf\xC3\xA9 \\\"quoted\\\"\",\"n\":2}",
                                  "main toast \"Cloud is rate-limited, please retry shortly\"",
                              }));
    EXPECT_TRUE(h.sink->scripts().empty());
}

TEST(ShellAppHandle, ListenersRunOnTheEmittingThreadAndAFailingOneStopsNothing) {
    Handle h;
    h.router->listen("overlay", "capslock://press");
    // The listeners take this lock on the emitting thread. The checks further down read `calls`
    // and `seen` without it, because `join` orders them after everything that thread wrote.
    std::mutex mu;
    Lines calls;
    std::thread::id seen;
    h.app.listen("capslock://press", [&] {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back("first");
        seen = std::this_thread::get_id();
    });
    // The throwing listener stands between two working ones, so "third" in `calls` proves that the
    // exception did not end the round.
    h.app.listen("capslock://press", [] { throw std::runtime_error("listener broke"); });
    h.app.listen("capslock://press", [&] {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back("third");
    });
    h.app.listen("capslock://release", [&] {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back("release");
    });

    std::thread::id emitter;
    Status st;
    // Capturing starts before the thread exists and ends after the join, so the line about the
    // failed listener falls inside it.
    testing::internal::CaptureStderr();
    std::thread t([&] {
        emitter = std::this_thread::get_id();
        st = h.app.emit("capslock://press", nullptr);
    });
    t.join();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(st);
    EXPECT_EQ(calls, (Lines{"first", "third"}));
    EXPECT_EQ(seen, emitter);
    EXPECT_EQ(err, "[quorvel] Listener of \"capslock://press\" failed: listener broke\n");
    // The page gets its delivery although a listener threw, and a `nullptr` payload arrives as the
    // JSON text null.
    EXPECT_EQ(h.deliveries(), Lines{"overlay capslock://press null"});
}

TEST(ShellAppHandle, AListenerMayEmitAndListenWithoutDeadlock) {
    Handle h;
    Lines calls;
    h.app.listen("recording://auto-stop", [&] {
        calls.push_back("auto-stop");
        // This listener registers another one and emits while its own event is still being
        // handled. If `emit` held a non-recursive lock during the callbacks, either call would
        // hang here. The nested emit must already find the listener added one line earlier.
        h.app.listen("toast", [&] { calls.push_back("late toast listener"); });
        (void)h.app.emit("toast", "stopped");
    });
    ASSERT_TRUE(h.app.emit("recording://auto-stop", nullptr));
    EXPECT_EQ(calls, (Lines{"auto-stop", "late toast listener"}));
}

TEST(ShellAppHandle, EmitToAndEmitToPagesSkipTheInProcessListeners) {
    Handle h;
    h.router->listen("main", "fixup://event");
    h.router->listen("fixup", "fixup://event");
    int heard = 0;
    h.app.listen("fixup://event", [&] { ++heard; });

    // The nested braces build a JSON object with one key. Of these three calls only the first
    // names a page that subscribed to that very event, so a single delivery is expected.
    h.app.emit_to("fixup", "fixup://event", {{"kind", "no-selection"}});
    h.app.emit_to("overlay", "fixup://event", {{"kind", "no-selection"}});  // not subscribed
    h.app.emit_to("fixup", "toast", "not subscribed to this one");
    EXPECT_EQ(h.deliveries(), Lines{"fixup fixup://event {\"kind\":\"no-selection\"}"});

    h.sink->clear();
    h.app.emit_to_pages("fixup://event", {{"kind", "no-selection"}});
    EXPECT_EQ(h.deliveries(), (Lines{"main fixup://event {\"kind\":\"no-selection\"}",
                                     "fixup fixup://event {\"kind\":\"no-selection\"}"}));
    EXPECT_EQ(heard, 0);

    // After the page reloads, nothing reaches it.
    h.sink->clear();
    h.router->clear("fixup");
    // Plain `emit` serves both kinds of receiver: the one page still subscribed gets a delivery,
    // and the in-process listener is counted for the first time.
    ASSERT_TRUE(h.app.emit("fixup://event", {{"kind", "no-selection"}}));
    EXPECT_EQ(h.deliveries(), Lines{"main fixup://event {\"kind\":\"no-selection\"}"});
    EXPECT_EQ(heard, 1);
}

TEST(ShellAppHandle, LabelsAndScriptsGoToTheSink) {
    Handle h;
    h.sink->set_labels({"main", "overlay"});
    EXPECT_EQ(h.app.webview_labels(), (Lines{"main", "overlay"}));
    ASSERT_TRUE(h.app.eval_script("overlay", "document.body.className = 'x';"));
    ASSERT_EQ(h.sink->scripts().size(), 1u);
    EXPECT_EQ(h.sink->scripts()[0].label, "overlay");
    EXPECT_EQ(h.sink->scripts()[0].script, "document.body.className = 'x';");
}

}  // namespace
}  // namespace quorvel::shell
