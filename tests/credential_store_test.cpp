#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "auth/remembered_credentials.hpp"
#include "platform/fake/memory_credential_store.hpp"
#include "platform/linux/secret_credential_store.hpp"
#include "support/keyring_session.hpp"
#include "support/secret_service.hpp"

namespace quorvel::platform {
namespace {

// ---- the in-memory fake ----

TEST(MemoryCredentialStore, KeepsOneItemPerServiceAndAccount) {
    MemoryCredentialStore store;
    auto absent = store.read("svc", "idToken");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->has_value());

    ASSERT_TRUE(store.write("svc", "idToken", "one").ok());
    ASSERT_TRUE(store.write("svc", "refreshToken", "two").ok());
    ASSERT_TRUE(store.write("other", "idToken", "three").ok());
    ASSERT_TRUE(store.write("svc", "idToken", "replaced").ok());

    auto read = store.read("svc", "idToken");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), std::optional<std::string>("replaced"));
    EXPECT_EQ(store.items().size(), 3u);
    EXPECT_EQ(store.contains("svc", "refreshToken").value(), true);
    EXPECT_EQ(store.contains("svc", "nobody").value(), false);

    ASSERT_TRUE(store.remove("svc", "idToken").ok());
    ASSERT_TRUE(store.remove("svc", "idToken").ok());  // a missing item is no error
    EXPECT_EQ(store.items(), (MemoryCredentialStore::Items{{{"svc", "refreshToken"}, "two"},
                                                           {{"other", "idToken"}, "three"}}));
}

TEST(MemoryCredentialStore, UnavailableStoreFailsEveryCallAndChangesNothing) {
    MemoryCredentialStore store;
    store.put("svc", "idToken", "kept");
    store.set_unavailable(true);

    auto read = store.read("svc", "idToken");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.message(), MemoryCredentialStore::kUnavailableMessage);
    auto write = store.write("svc", "idToken", "new");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.message(), MemoryCredentialStore::kUnavailableMessage);
    auto remove = store.remove("svc", "idToken");
    ASSERT_FALSE(remove.ok());
    EXPECT_EQ(remove.message(), MemoryCredentialStore::kUnavailableMessage);
    auto present = store.contains("svc", "idToken");
    ASSERT_FALSE(present.ok());
    EXPECT_EQ(present.message(), MemoryCredentialStore::kUnavailableMessage);

    store.set_unavailable(false);
    auto again = store.read("svc", "idToken");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), std::optional<std::string>("kept"));
}

TEST(MemoryCredentialStore, ConcurrentWritersDoNotLoseItems) {
    MemoryCredentialStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string account = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(store.write("svc", account, account).ok());
                EXPECT_TRUE(store.read("svc", account).ok());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(store.items().size(), 800u);
}

// ---- what the program remembers in front of the store ----

// A write of the secret last written or read is skipped only once the store
// shows it still has the item: an item removed outside the program (another
// tool, the user in a keyring manager) is written again. The item is only
// looked for, never read: reading a locked keyring's item raises its unlock
// dialog. So an item whose secret someone else replaced is taken as it is.
TEST(RememberedCredentials, WritesAgainWhatTheStoreNoLongerHolds) {
    struct Case {
        const char* name;
        // What happens to the item outside the program after its first write.
        void (*outside)(MemoryCredentialStore&);
        std::size_t writes;  // of the second write of the same secret
        const char* held;    // the secret the store holds afterwards
    };
    const Case cases[] = {
        {"left alone", [](MemoryCredentialStore&) {}, 0, "token-1"},
        {"removed", [](MemoryCredentialStore& s) { (void)s.remove("svc", "idToken"); }, 1, "token-1"},
        {"replaced", [](MemoryCredentialStore& s) { s.put("svc", "idToken", "someone else's"); }, 0,
         "someone else's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto desktop = std::make_shared<MemoryCredentialStore>();
        auth::RememberedCredentials remembered(desktop);
        ASSERT_TRUE(remembered.write("svc", "idToken", "token-1").ok());
        c.outside(*desktop);
        const std::size_t writes = desktop->writes();
        const std::size_t checks = desktop->presence_checks();
        ASSERT_TRUE(remembered.write("svc", "idToken", "token-1").ok());
        EXPECT_EQ(desktop->writes() - writes, c.writes);
        EXPECT_EQ(desktop->presence_checks() - checks, 1u);
        EXPECT_EQ(desktop->reads(), 0u) << "no secret was read";
        EXPECT_EQ(desktop->items(), (MemoryCredentialStore::Items{{{"svc", "idToken"}, c.held}}));
    }

    // A store that cannot be searched cannot confirm the item either: the
    // write is tried, and its failure is the answer.
    auto desktop = std::make_shared<MemoryCredentialStore>();
    auth::RememberedCredentials remembered(desktop);
    ASSERT_TRUE(remembered.write("svc", "idToken", "token-1").ok());
    desktop->set_unavailable(true);
    const std::size_t before = desktop->writes();
    auto refused = remembered.write("svc", "idToken", "token-1");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), MemoryCredentialStore::kUnavailableMessage);
    EXPECT_EQ(desktop->writes() - before, 1u);
}

// A write the store refused (the user dismissed the keyring's unlock
// dialog) is not offered again with the same secret: each later write of it
// answers the refusal at once, so that the caller keeps the secret where it
// was and the dialog does not come back at every save. Another secret, or
// the next start (a new object), is offered as usual.
TEST(RememberedCredentials, OffersARefusedSecretOnlyOnce) {
    auto desktop = std::make_shared<MemoryCredentialStore>();
    auth::RememberedCredentials remembered(desktop);
    desktop->refuse_writes("Cancelled by the user");
    auto first = remembered.write("svc", "idToken", "token-1");
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.message(), "Cancelled by the user");
    for (int again = 0; again < 3; ++again) {
        auto refused = remembered.write("svc", "idToken", "token-1");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.message(), "Cancelled by the user (not asked again until the next start)");
    }
    EXPECT_EQ(desktop->writes(), 1u);
    EXPECT_EQ(desktop->calls(), 1u) << "the refused secret was not even looked for";

    // Other items and other secrets are still offered.
    EXPECT_FALSE(remembered.write("svc", "refreshToken", "refresh-1").ok());
    EXPECT_EQ(desktop->writes(), 2u);
    desktop->refuse_writes(std::nullopt);
    ASSERT_TRUE(remembered.write("svc", "idToken", "token-2").ok());
    EXPECT_EQ(desktop->writes(), 3u);
    // Once the item took another secret, the first is offered again too.
    ASSERT_TRUE(remembered.write("svc", "idToken", "token-1").ok());
    EXPECT_EQ(desktop->writes(), 4u);
    EXPECT_EQ(desktop->items(), (MemoryCredentialStore::Items{{{"svc", "idToken"}, "token-1"}}));

    auth::RememberedCredentials next_start(desktop);
    ASSERT_TRUE(next_start.write("svc", "refreshToken", "refresh-1").ok());
    EXPECT_EQ(desktop->writes(), 5u);
}

// No call waits for another's answer from the store: a save that only looks
// for its items (on the main thread) goes on while a write waits for the
// user at the keyring's unlock dialog. Two writes of one item that overlap
// leave it unknown, so the next write of either secret is made.
TEST(RememberedCredentials, ACallDoesNotWaitForAnotherToBeAnswered) {
    auto desktop = std::make_shared<MemoryCredentialStore>();
    auth::RememberedCredentials remembered(desktop);
    ASSERT_TRUE(remembered.write("svc", "refreshToken", "refresh-1").ok());
    ASSERT_TRUE(remembered.write("svc", "idToken", "token-1").ok());

    std::atomic<bool> inside{false};
    std::vector<std::future<Status>> beside;
    bool answered = false;
    desktop->run_during_calls([&] {
        if (inside.exchange(true)) {
            return;
        }
        // While this write waits, another thread confirms another token
        // and writes this item.
        beside.push_back(std::async(std::launch::async, [&] {
            return remembered.write("svc", "refreshToken", "refresh-1");
        }));
        beside.push_back(std::async(std::launch::async, [&] {
            return remembered.write("svc", "idToken", "token-3");
        }));
        answered = true;
        for (auto& call : beside) {
            answered = answered && call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        }
    });
    ASSERT_TRUE(remembered.write("svc", "idToken", "token-2").ok());
    desktop->run_during_calls(nullptr);
    for (auto& call : beside) {
        EXPECT_TRUE(call.get().ok());
    }
    EXPECT_TRUE(answered) << "a call waited for another's answer from the store";

    // Which write the store kept is not known: both secrets are written.
    for (const char* secret : {"token-2", "token-3"}) {
        const std::size_t writes = desktop->writes();
        ASSERT_TRUE(remembered.write("svc", "idToken", secret).ok());
        EXPECT_EQ(desktop->writes() - writes, 1u) << secret;
    }
    // Now it is known again.
    const std::size_t writes = desktop->writes();
    ASSERT_TRUE(remembered.write("svc", "idToken", "token-3").ok());
    EXPECT_EQ(desktop->writes(), writes);
}

// ---- the Secret Service backend ----
//
// Runs against the session's Secret Service under a service name of its own,
// so a developer's real items are never touched. Without a reachable Secret
// Service the test is skipped, unless QUORVEL_REQUIRE_SECRET_SERVICE is set
// (the test script sets it once it has started a keyring daemon).

constexpr const char* kTestService = "com.quorvel.app.test";

class SecretCredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Accounts unique to this process keep parallel runs apart.
        const std::string suffix = "-" + std::to_string(::getpid());
        id_account_ = "idToken" + suffix;
        refresh_account_ = "refreshToken" + suffix;

        const std::string reason = test::secret_service_unavailable(store_, kTestService, id_account_);
        if (!reason.empty()) {
            if (test::secret_service_required()) {
                FAIL() << "QUORVEL_REQUIRE_SECRET_SERVICE is set but " << reason;
            }
            GTEST_SKIP() << reason;
        }
        available_ = true;
    }

    void TearDown() override {
        if (available_) {
            (void)store_.remove(kTestService, id_account_);
            (void)store_.remove(kTestService, refresh_account_);
        }
    }

    SecretCredentialStore store_;
    std::string id_account_;
    std::string refresh_account_;
    bool available_ = false;
};

TEST_F(SecretCredentialStoreTest, WriteReadReplaceRemove) {
    auto absent = store_.read(kTestService, id_account_);
    ASSERT_TRUE(absent.ok()) << absent.message();
    EXPECT_FALSE(absent->has_value());

    // A JWT-sized token with non-ASCII text comes back byte for byte.
    const std::string token = "eyJhbGciOiJSUzI1NiJ9." + std::string(3000, 'x') + ".Zürich–東京";
    auto written = store_.write(kTestService, id_account_, token);
    ASSERT_TRUE(written.ok()) << written.message();
    auto other = store_.write(kTestService, refresh_account_, "refresh-1");
    ASSERT_TRUE(other.ok()) << other.message();

    auto read = store_.read(kTestService, id_account_);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read.value(), std::optional<std::string>(token));

    auto replaced = store_.write(kTestService, id_account_, "second");
    ASSERT_TRUE(replaced.ok()) << replaced.message();
    read = store_.read(kTestService, id_account_);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read.value(), std::optional<std::string>("second"));

    auto removed = store_.remove(kTestService, id_account_);
    ASSERT_TRUE(removed.ok()) << removed.message();
    auto removed_again = store_.remove(kTestService, id_account_);
    EXPECT_TRUE(removed_again.ok()) << removed_again.message();
    read = store_.read(kTestService, id_account_);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_FALSE(read->has_value());

    // The other account's item is untouched by all of this.
    read = store_.read(kTestService, refresh_account_);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read.value(), std::optional<std::string>("refresh-1"));
}

// The keyring item removed outside the program, as a keyring manager or
// secret-tool does: the next write of the same token puts it back.
TEST_F(SecretCredentialStoreTest, AnItemRemovedOutsideIsWrittenBackByTheNextWrite) {
    auto shared = std::make_shared<SecretCredentialStore>();
    auth::RememberedCredentials remembered(shared);
    ASSERT_TRUE(remembered.write(kTestService, id_account_, "token-1").ok());

    SecretCredentialStore outside;
    ASSERT_TRUE(outside.remove(kTestService, id_account_).ok());
    auto gone = outside.read(kTestService, id_account_);
    ASSERT_TRUE(gone.ok()) << gone.message();
    ASSERT_FALSE(gone->has_value());

    auto written = remembered.write(kTestService, id_account_, "token-1");
    ASSERT_TRUE(written.ok()) << written.message();
    auto back = outside.read(kTestService, id_account_);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back.value(), std::optional<std::string>("token-1"));
}

// The keyring's collection locked, as after the screen was locked or a
// login that did not unlock it. Finding whether an item is there asks the
// user nothing and sends no secret out, and the write of a token the store
// still has is skipped on that alone. A prompt would wait for the user: the
// watch dismisses each one it sees (and counts it).
//
// Locks the collection, so it runs only in the test script's throw-away
// keyring (QUORVEL_REQUIRE_SECRET_SERVICE), whose password is empty: a
// developer's own keyring is never locked by a test.
TEST_F(SecretCredentialStoreTest, ItemsAreFoundWithoutAPromptWhileTheCollectionIsLocked) {
    if (!test::secret_service_required()) {
        GTEST_SKIP() << "locks the keyring: only in the test script's throw-away keyring";
    }
    auto shared = std::make_shared<SecretCredentialStore>();
    auth::RememberedCredentials remembered(shared);
    ASSERT_TRUE(remembered.write(kTestService, id_account_, "token-1").ok());

    test::keyring::Control control;
    ASSERT_EQ(control.error(), "");
    const std::string collection = control.default_collection();
    ASSERT_NE(collection, "") << control.error();
    ASSERT_TRUE(control.lock(collection)) << control.error();
    struct Unlock {
        test::keyring::Control& control;
        const std::string& collection;
        ~Unlock() { EXPECT_TRUE(control.unlock(collection, "\n")) << control.error(); }
    } unlock_at_end{control, collection};

    test::keyring::PromptWatch watch(test::keyring::dismiss_own_prompt);
    ASSERT_EQ(watch.error(), "");

    auto present = store_.contains(kTestService, id_account_);
    ASSERT_TRUE(present.ok()) << present.message();
    EXPECT_TRUE(present.value());
    auto absent = store_.contains(kTestService, refresh_account_);
    ASSERT_TRUE(absent.ok()) << absent.message();
    EXPECT_FALSE(absent.value());
    EXPECT_TRUE(remembered.write(kTestService, id_account_, "token-1").ok());

    const test::keyring::Seen seen = watch.seen();
    ASSERT_EQ(watch.error(), "");
    EXPECT_EQ(seen.prompts, 0);
    EXPECT_EQ(seen.unlock_requests, 0);
    EXPECT_EQ(seen.secret_reads, 0);
    EXPECT_TRUE(control.locked(collection)) << "nothing unlocked the collection";
}

TEST(SecretCredentialStore, RefusesNamesTheServiceCannotCarry) {
    // Checked before any D-Bus traffic, so this runs without a Secret Service.
    SecretCredentialStore store;
    const std::string with_nul("idToken\0x", 9);
    auto read = store.read(kTestService, with_nul);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.message(), "credential store: the account name contains a NUL character");
    auto present = store.contains(kTestService, with_nul);
    ASSERT_FALSE(present.ok());
    EXPECT_EQ(present.message(), "credential store: the account name contains a NUL character");
    auto write = store.write("com.quorvel.app.\xff", "idToken", "x");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.message(), "credential store: the service name is not valid UTF-8");
}

}  // namespace
}  // namespace quorvel::platform
