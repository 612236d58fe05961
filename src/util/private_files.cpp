/*
 * Creates folders and files that only their owner may use, and takes group and other permission
 * bits away from what is already there. Failures carry the system's text for errno.
 * make_private_folder reports a mode change on standard error, while keep_file_private, which
 * make_private_file falls back on for an existing file, stays silent.
 */
#include "util/private_files.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The mask drops the file type and keeps the special bits, so a folder with 02750 prints as
// "2750".
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

Status make_private_folder(const std::filesystem::path& dir) {
    // "a/b/" names the folder "a/b".
    const std::filesystem::path folder = dir.has_filename() ? dir : dir.parent_path();
    if (folder.empty()) {
        return ok_status();
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        const std::filesystem::path parent = folder.parent_path();
        // A bare name has an empty parent and "/" is its own parent; neither needs creating.
        if (!parent.empty() && parent != folder) {
            std::filesystem::create_directories(parent, ec);
            if (ec) {
                return make_error(ec.message());
            }
        }
        // Passing 0700 to mkdir makes the folder private from its first moment, as the umask can
        // only take bits away.
        if (::mkdir(folder.c_str(), 0700) == 0) {
            return ok_status();
        }
        // EEXIST from something that is not a folder (a plain file in its
        // place) is the system's answer too, not a reason to go on.
        const int err = errno;
        // Another process may have made the folder since the check above. It then goes through the
        // mode check below like any existing one.
        if (err != EEXIST || !std::filesystem::is_directory(folder, ec)) {
            return make_error(errno_text(err));
        }
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return make_error(errno_text(errno));
    }
    if ((st.st_mode & kOthersBits) == 0) {
        return ok_status();
    }
    // Keeps the owner's bits and the special bits: 02755 becomes 02700.
    const mode_t private_mode = st.st_mode & ~kOthersBits & 07777;
    if (::chmod(folder.c_str(), private_mode) != 0) {
        std::fprintf(stderr, "[quorvel] The folder \"%s\" is open to other users (mode %s) and could not be made "
                             "private: %s\n",
                     folder.c_str(), octal(st.st_mode).c_str(), errno_text(errno).c_str());
        return ok_status();
    }
    std::fprintf(stderr, "[quorvel] The folder \"%s\" was open to other users (mode %s); it is private now (mode %s)\n",
                 folder.c_str(), octal(st.st_mode).c_str(), octal(private_mode).c_str());
    return ok_status();
}

void keep_file_private(const std::filesystem::path& file) {
    struct stat st {};
    // stat and chmod both follow links, so a link is judged and changed by its target.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & kOthersBits) == 0) {
        return;
    }
    (void)::chmod(file.c_str(), st.st_mode & ~kOthersBits & 07777);
}

Status make_private_file(const std::filesystem::path& file) {
    // O_EXCL joins the check and the creation in one step: either this call makes the file, or it
    // fails with EEXIST and the content stays untouched.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
        ::close(fd);
        return ok_status();
    }
    const int err = errno;
    if (err != EEXIST) {
        return make_error(errno_text(err));
    }
    keep_file_private(file);
    return ok_status();
}

Status write_private_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        return make_error(errno_text(errno));
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal came before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) {
                continue;
            }
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return make_error(errno_text(err));
        }
        // write may take less than it was offered: 4 of 10 bytes leaves 6 for the next turn.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only at close, so its answer counts too.
    if (::close(fd) != 0) {
        return make_error(errno_text(errno));
    }
    return ok_status();
}

}  // namespace quorvel
