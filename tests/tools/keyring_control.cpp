// Locks and unlocks the session keyring's default collection, and watches
// what the Secret Service is asked, for the checks of the real program with
// a locked keyring.
//
//   keyring_control lock     locks the default collection; prints
//                            "locked PATH"
//   keyring_control unlock   unlocks it with the password read from standard
//                            input (all of it, as gnome-keyring-daemon
//                            --unlock reads it), without a prompt; prints
//                            "unlocked PATH"
//   keyring_control watch    prints "ready" once it watches the session bus,
//                            then "prompt PATH" as soon as a prompt (an
//                            unlock dialog) is asked for, and for each line
//                            "mark" read from standard input, once every call
//                            made before it has been seen:
//                              seen PROMPTS UNLOCK-REQUESTS SECRET-READS
//                            the totals so far of prompts, requests to unlock
//                            and secrets sent out. Ends when standard input
//                            closes.
//
// Exits 1 with the reason on standard error when it cannot do that.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "../support/keyring_session.hpp"

namespace {

namespace keyring = quorvel::test::keyring;

int fail(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "keyring_control: %s: %s\n", what.c_str(), why.c_str());
    return 1;
}

int lock_or_unlock(bool lock) {
    keyring::Control control;
    if (!control.error().empty()) {
        return fail("the session bus", control.error());
    }
    const std::string collection = control.default_collection();
    if (collection.empty()) {
        return fail("no default collection", control.error());
    }
    if (lock) {
        if (!control.lock(collection)) {
            return fail("lock", control.error().empty() ? "still unlocked" : control.error());
        }
        std::printf("locked %s\n", collection.c_str());
        return 0;
    }
    const std::string password{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (!control.unlock(collection, password)) {
        return fail("unlock", control.error().empty() ? "still locked" : control.error());
    }
    std::printf("unlocked %s\n", collection.c_str());
    return 0;
}

int watch() {
    keyring::PromptWatch watch([](const std::string& prompt) {
        std::printf("prompt %s\n", prompt.c_str());
        std::fflush(stdout);
    });
    if (!watch.error().empty()) {
        return fail("watch", watch.error());
    }
    // The bus has taken the watch once its own first mark comes through.
    watch.seen();
    if (!watch.error().empty()) {
        return fail("watch", watch.error());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        if (line != "mark") {
            continue;
        }
        const keyring::Seen seen = watch.seen();
        if (!watch.error().empty()) {
            return fail("watch", watch.error());
        }
        std::printf("seen %d %d %d\n", seen.prompts, seen.unlock_requests, seen.secret_reads);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc == 2 ? argv[1] : "";
    if (command == "lock" || command == "unlock") {
        return lock_or_unlock(command == "lock");
    }
    if (command == "watch") {
        return watch();
    }
    std::fprintf(stderr, "usage: keyring_control lock | unlock | watch\n");
    return 2;
}
