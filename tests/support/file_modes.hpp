// The permission bits of files and folders, and the process umask set for
// one scope (programs started meanwhile inherit it).
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace quorvel::test {

// The permission bits of `path` (the target of a link); -1 when it is missing.
inline int mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t old_;
};

}  // namespace quorvel::test
