// Folders and files that hold what the user dictated are the user's alone:
// folders 0700 and files 0600, whatever the process umask.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "util/result.hpp"

namespace quorvel {

// Creates `dir` when it is missing: missing parents get the usual
// permissions (0777 less the umask), `dir` itself 0700. A folder already
// there that others may use (a group or other permission bit set) loses
// those bits, and one line on standard error says so: "[quorvel] The folder
// "{dir}" was open to other users (mode {old}); it is private now (mode
// {new})". Fails with the system's text when `dir` cannot be made or is no
// folder; a folder whose mode cannot be changed is said so on standard
// error and is no failure.
Status make_private_folder(const std::filesystem::path& dir);

// `file`, when it is a regular file, loses any group or other permission
// bit. Quietly: a file that is missing or cannot be changed is left as it is.
void keep_file_private(const std::filesystem::path& file);

// Creates `file` empty with mode 0600 when it is missing, else as
// keep_file_private. Fails with the system's text when it cannot be created.
Status make_private_file(const std::filesystem::path& file);

// Writes `bytes` to `file`, created with mode 0600 (or emptied first).
Status write_private_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

}  // namespace quorvel
