/*
 * Runs a transcription engine on a thread of its own and turns exceptions there, like a missing
 * engine or a failed thread start, into error results that the caller reads from the future.
 */
#include "transcribe/mod.hpp"

#include <cstdio>
#include <exception>
#include <utility>

namespace quorvel {
namespace {

Error join_error(const std::string& what) { return make_error("Transcription join error: " + what); }

Result<TranscribeResult> run_job(const std::shared_ptr<Transcriber>& engine, std::vector<float> samples,
                                 TranscribeOptions options, const std::filesystem::path& model_path) {
    try {
        // A failed load is returned unchanged; only exceptions get the join-error prefix.
        if (Status loaded = engine->ensure_loaded(model_path); !loaded) {
            return loaded.error();
        }
        return engine->transcribe_blocking(std::move(samples), std::move(options));
    } catch (const std::exception& e) {
        return join_error(e.what());
    } catch (...) {
        return join_error("the transcription job stopped with an unknown exception");
    }
}

}  // namespace

std::future<Result<TranscribeResult>> transcribe(std::shared_ptr<Transcriber> engine,
                                                 std::vector<float> samples,
                                                 TranscribeOptions options,
                                                 std::filesystem::path model_path) {
    if (!engine) {
        // The promise is already set, so its future is ready at once.
        std::promise<Result<TranscribeResult>> failed;
        failed.set_value(join_error("no transcription engine"));
        return failed.get_future();
    }
    try {
        // The default policy could postpone the job until get() and run it on the caller's thread.
        // The captured shared_ptr keeps the engine alive meanwhile. A future from std::async waits
        // in its destructor, so dropping it blocks until the job ends.
        return std::async(std::launch::async,
                          [engine = std::move(engine), samples = std::move(samples),
                           options = std::move(options), model_path = std::move(model_path)]() mutable {
                              return run_job(engine, std::move(samples), std::move(options), model_path);
                          });
    } catch (const std::exception& e) {
        // No thread could be started for the job.
        std::promise<Result<TranscribeResult>> failed;
        failed.set_value(join_error(e.what()));
        return failed.get_future();
    }
}

void log_compiled_backend() {
    std::fputs("[quorvel] Pro: cloud-only transcription, no local engine\n", stdout);
    std::fflush(stdout);
}

}  // namespace quorvel
