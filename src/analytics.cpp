#include "analytics.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "runtime.hpp"

namespace quorvel::analytics {
namespace {

std::mutex sender_mutex;
std::shared_ptr<const Sender> current_sender;

std::shared_ptr<const Sender> sender() {
    std::lock_guard<std::mutex> g(sender_mutex);
    return current_sender;
}

}  // namespace

void set_sender(Sender s) {
    std::lock_guard<std::mutex> g(sender_mutex);
    current_sender = s ? std::make_shared<const Sender>(std::move(s)) : nullptr;
}

void track(std::string_view event, std::string_view distinct_id, nlohmann::ordered_json properties) {
    auto send = sender();
    auto started = runtime::spawn("analytics", [send, name = std::string(event), id = std::string(distinct_id),
                                                props = std::move(properties)]() {
        if (send) {
            (*send)(name, id, props);
        }
    });
    if (!started) {
        throw std::runtime_error("internal error: " + started.message());
    }
}

}  // namespace quorvel::analytics
