// Notices for the main page: messages for the user that no desktop
// notification showed (a session without a notification service).
#include <string>

#include "app_state.hpp"
#include "shell/command_bodies.hpp"

namespace quorvel::shell::bodies {

Result<std::string> take_page_notices(CommandEnv& env, CommandArgs& /*args*/) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::string& notice : take_page_notices(env.state)) {
        list.push_back(std::move(notice));
    }
    return json_reply(list);
}

}  // namespace quorvel::shell::bodies
