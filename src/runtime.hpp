// Background work: detached tasks and blocking jobs whose caller waits.
//
// A task or job that fails (an exception escapes it) never takes the
// process down: a task's failure is logged, a job's failure becomes the
// error of run_blocking, described in one sentence.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/result.hpp"

namespace quorvel::runtime {

// Describes a caught failure in one sentence.
std::string describe_failure(std::exception_ptr failure);

// Starts `task` on a thread of its own and returns at once. Fails only when
// no thread can be started.
Status spawn(std::string name, std::function<void()> task);

// Runs `job` on a thread of its own and waits for its answer. The error is
// the description of the failure when the job did not complete.
//
// The job, with everything it captured, is destroyed on its thread before
// the answer is given: the caller may free what the captures refer to as
// soon as it has the answer.
template <class F>
Result<std::invoke_result_t<F>> run_blocking(F&& job) {
    using R = std::invoke_result_t<F>;
    using Job = std::decay_t<F>;
    std::packaged_task<R()> packaged(
        [held = std::optional<Job>(std::in_place, std::forward<F>(job))]() mutable -> R {
            Job local(std::move(*held));
            held.reset();
            // `local` ends before the packaged task stores the answer.
            return std::invoke(local);
        });
    std::future<R> answer = packaged.get_future();
    try {
        std::thread(std::move(packaged)).detach();
    } catch (const std::system_error& e) {
        return make_error(std::string("cannot start a thread: ") + e.what());
    }
    try {
        if constexpr (std::is_void_v<R>) {
            answer.get();
            return Result<void>{};
        } else {
            return Result<R>(answer.get());
        }
    } catch (...) {
        return make_error(describe_failure(std::current_exception()));
    }
}

}  // namespace quorvel::runtime
