// One copy of the program per X display and per data folder: the display's
// name in one spelling, and what a start says when another copy on some
// display already uses its data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/running_copy.hpp"

namespace quorvel::shell {

// The file in the data folder that the copy using the folder holds locked.
inline constexpr const char* kDataFolderLockName = "quorvel.lock";

// The X display named by `display` (a DISPLAY value,
// "[protocol/][host]:number[.screen]") in one spelling: ":number" for the
// X server of this machine (no host, "unix", the "unix" protocol, a loopback
// host such as "localhost", "127.0.0.1" or "::1", or `host_name`, this
// machine's own name), else "host:number" with the host in lower case. The
// screen number and the protocol are left out, and the number loses its
// leading zeros. A name of another form (a socket path, DECnet's "host::n",
// no number) is answered as it is.
std::string normal_display_name(std::string_view display, std::string_view host_name);

// What a start says when the copy on `holder_display` (as that copy
// recorded it; empty when unknown) uses the data folder: a headline and the
// sentence after it.
struct CopyElsewhere {
    std::string headline;
    std::string detail;
};
CopyElsewhere copy_elsewhere(std::string_view holder_display);

// The step after hand_over_to_running_copy, before the settings, the store
// or the keyring are read: whether this process may use `data_dir`. With
// `automation` every start runs (each check has its own data folder) and
// nothing is claimed. Otherwise the folder is claimed for this copy; when
// another copy holds it, this process steps aside as the display's running
// copy, "[quorvel] Not starting: {headline}. {detail} (data folder
// "{data_dir}")" goes to standard error, the user is shown the same message
// and the answer is 1, the exit status the caller ends with
// once the message is gone. A claim that fails is written to standard
// error and this process runs. nullopt: run.
std::optional<int> keep_one_copy_per_data_folder(platform::RunningCopy& copy, const std::filesystem::path& data_dir,
                                                 bool automation);

}  // namespace quorvel::shell
