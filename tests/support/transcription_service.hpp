// A transcription service on 127.0.0.1 for tests: it keeps each upload and
// answers the transcript it was last given.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::test {

// A service on 127.0.0.1 that checks the upload and answers a transcript.
class TranscriptionService {
public:
    struct Upload {
        std::string language_code;
        std::string mode;
        std::string wav;
    };

    // Returns only once the server is running, so a test can post to url() straight away.
    explicit TranscriptionService(std::string transcript) : transcript_(std::move(transcript)) {
        server_.Post("/transcribe", [this](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
            Upload got;
            std::string current;
            std::string* into = nullptr;
            reader(
                [&](const httplib::MultipartFormData& part) {
                    current = part.name;
                    // Selects where the following content goes. A part with any other name sets
                    // null, and its bytes are read but dropped.
                    into = current == "language_code" ? &got.language_code
                           : current == "mode"        ? &got.mode
                           : current == "file"        ? &got.wav
                                                      : nullptr;
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    if (into != nullptr) {
                        // A part's content can arrive in several chunks, so each is appended.
                        into->append(data, n);
                    }
                    return true;
                });
            (void)req;
            {
                // Stored before the response is filled in, so a client that has its answer will
                // find its upload in uploads().
                std::lock_guard<std::mutex> g(mu_);
                uploads_.push_back(got);
            }
            nlohmann::json body;
            {
                // Read after the whole upload has arrived, so an answer() call made during the
                // upload still counts.
                std::lock_guard<std::mutex> g(mu_);
                body["transcript"] = transcript_;
            }
            res.set_content(body.dump(), "application/json");
        });
        // Binding before the thread starts means the system-chosen port is known here and does not
        // change, so url() needs no lock.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server that is already running.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~TranscriptionService() {
        server_.stop();
        // stop() makes the listening call return so the join can finish; destroying a thread that
        // is still joinable would end the program.
        thread_.join();
    }
    TranscriptionService(const TranscriptionService&) = delete;
    TranscriptionService& operator=(const TranscriptionService&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/transcribe"; }
    // What the next calls are answered.
    void answer(std::string transcript) {
        std::lock_guard<std::mutex> g(mu_);
        transcript_ = std::move(transcript);
    }
    // Returns a copy made under the lock, so the caller can go through it while further uploads
    // arrive.
    std::vector<Upload> uploads() {
        std::lock_guard<std::mutex> g(mu_);
        return uploads_;
    }

private:
    std::string transcript_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    // Guards transcript_ and uploads_, which the server's threads and the test's thread both use.
    std::mutex mu_;
    std::vector<Upload> uploads_;
};

}  // namespace quorvel::test
