/*
 * Turns escaped exceptions into text: spawn logs it from inside the detached thread, while
 * run_blocking returns it to the waiting caller.
 */
#include "runtime.hpp"

#include <cstdio>
#include <stdexcept>

namespace quorvel::runtime {

std::string describe_failure(std::exception_ptr failure) {
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
        return "job ended without an answer";
    } catch (const std::future_error&) {
        // Caught ahead of its base std::exception, so a broken promise reads the same as a null
        // failure.
        return "job ended without an answer";
    } catch (const std::exception& e) {
        return std::string("job failed: ") + e.what();
    } catch (...) {
        return "job failed";
    }
}

Status spawn(std::string name, std::function<void()> task) {
    try {
        std::thread([name = std::move(name), task = std::move(task)]() {
            try {
                // An exception leaving a thread's function would call std::terminate.
                task();
            } catch (...) {
                std::fprintf(stderr, "[quorvel] task %s stopped: %s\n", name.c_str(),
                             describe_failure(std::current_exception()).c_str());
            }
        }).detach();
    } catch (const std::system_error& e) {
        // Only a failed thread start lands here, so the task has not run.
        return make_error(std::string("cannot start a thread: ") + e.what());
    }
    return ok_status();
}

}  // namespace quorvel::runtime
