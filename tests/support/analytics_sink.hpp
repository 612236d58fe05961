// Stand-ins for the analytics service on 127.0.0.1: a sink that keeps every
// request it is sent, as received, and a port that never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::test {

// Takes POSTs to "/track" and "/engage", keeps them and answers each with
// the given status and body.
class AnalyticsSink {
public:
    struct Request {
        std::string path;
        std::string content_type;
        std::string user_agent;
        std::string body;
    };

    explicit AnalyticsSink(int status = 200, std::string answer = "1") : status_(status), answer_(std::move(answer)) {
        auto keep = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> g(mu_);
                requests_.push_back(Request{req.path, req.get_header_value("Content-Type"),
                                            req.get_header_value("User-Agent"), req.body});
                cv_.notify_all();
            }
            res.status = status_;
            res.set_content(answer_, "text/plain");
        };
        server_.Post("/track", keep);
        server_.Post("/engage", keep);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server that is already running.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~AnalyticsSink() {
        server_.stop();
        thread_.join();
    }
    AnalyticsSink(const AnalyticsSink&) = delete;
    AnalyticsSink& operator=(const AnalyticsSink&) = delete;

    std::string event_url() const { return base() + "/track"; }
    std::string profile_url() const { return base() + "/engage"; }

    // The requests so far, once there are at least `n` (or the limit passed).
    std::vector<Request> wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, limit, [&] { return requests_.size() >= n; });
        return requests_;
    }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        requests_.clear();
    }

private:
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    int status_;
    std::string answer_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
};

// A port on 127.0.0.1 that takes connections (the system queues them) but
// never reads a request nor answers one.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd_ >= 0) {
                ::close(fd_);
            }
            throw std::runtime_error("cannot open a listening socket on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace quorvel::test
