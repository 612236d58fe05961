// Folders and files of the user's data are the user's alone whatever the
// umask: a folder is created 0700 (its missing parents with the usual
// permissions), a folder left open to others is closed with one line on
// standard error, files are created 0600 and tightened when found open.
#include "util/private_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/file_modes.hpp"
#include "support/output_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::UmaskScope;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Four digits with leading zeros, the way the message under test prints a mode: 0755 becomes
// "0755".
std::string octal(int mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

TEST(MakePrivateFolder, CreatesItPrivateAndClosesOneLeftOpen) {
    struct Case {
        const char* name;
        mode_t umask;
        int before;  // -1: missing, with its parent
        int after;
        // Whether a line on standard error is expected; that is so just for folders that existed
        // and were open.
        bool said;
    };
    // The three masks would give a plainly created folder the modes 0755, 0700 and 0777, so 0700
    // in each case shows that the result does not hang on the mask.
    const std::vector<Case> cases = {
        {"missing, umask 022", 022, -1, 0700, false},
        {"missing, umask 077", 077, -1, 0700, false},
        {"missing, umask 000", 000, -1, 0700, false},
        {"private already", 022, 0700, 0700, false},
        {"open to everyone", 022, 0755, 0700, true},
        {"open to the group", 022, 0770, 0700, true},
        {"writable by everyone", 022, 0777, 0700, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        const fs::path parent = tmp.path() / "share";
        const fs::path dir = parent / "com.quorvel.app";
        UmaskScope mask(c.umask);
        if (c.before >= 0) {
            fs::create_directories(dir);
            // chmod ignores the umask, so the starting mode is exact. Creating the folder with
            // 0777 under mask 022 would give 0755 instead.
            ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(c.before)), 0);
        }
        // Declared outside the lambda so that the result can be checked once the output is no
        // longer being captured.
        Status made = ok_status();
        const test::Output output = test::capture([&] { made = make_private_folder(dir); });
        ASSERT_TRUE(made) << made.message();
        EXPECT_EQ(mode_of(dir), c.after);
        if (c.before < 0) {
            // The parent follows the umask: 022 gives 0755, 077 gives 0700 and 000 gives 0777.
            EXPECT_EQ(mode_of(parent), 0777 & ~static_cast<int>(c.umask)) << "a parent made private";
        }
        // The whole of standard error is compared, so an extra line fails as much as a missing
        // one. The message must name the mode found before the change.
        const std::vector<std::string> said =
            c.said ? std::vector<std::string>{"[quorvel] The folder \"" + dir.string() +
                                              "\" was open to other users (mode " + octal(c.before) +
                                              "); it is private now (mode 0700)"}
                   : std::vector<std::string>{};
        EXPECT_EQ(output.err, said);
        EXPECT_TRUE(output.out.empty());

        // The next caller finds it private and says nothing.
        const test::Output again = test::capture([&] { ASSERT_TRUE(make_private_folder(dir)); });
        EXPECT_TRUE(again.err.empty());
        EXPECT_EQ(mode_of(dir), 0700);
    }
}

TEST(MakePrivateFolder, APlainFileInItsPlaceIsTheSystemsError) {
    test::TempDir tmp;
    const fs::path blocker = tmp.path() / "com.quorvel.app";
    std::ofstream(blocker) << "x";
    ASSERT_EQ(::chmod(blocker.c_str(), 0644), 0);
    // The first path is the file itself, the second would need that file to be a folder. Both must
    // fail with a message.
    for (const fs::path& dir : {blocker, blocker / "below"}) {
        Status made = make_private_folder(dir);
        ASSERT_FALSE(made) << dir;
        EXPECT_FALSE(made.message().empty());
    }
    // The failed calls must not have tightened or emptied the file that was in the way.
    EXPECT_EQ(mode_of(blocker), 0644);
    EXPECT_EQ(read_all(blocker), "x");

    // A name that ends in a separator names the folder itself.
    const fs::path slashed = tmp.path() / "with" / "slash" / "";
    // The last component of this path is empty, so taking its parent yields "slash" itself.
    // Treated as a mere parent, that folder would get the usual permissions instead of 0700.
    ASSERT_TRUE(make_private_folder(slashed));
    EXPECT_EQ(mode_of(tmp.path() / "with" / "slash"), 0700);
}

TEST(PrivateFiles, AreCreated0600AndTightenedWhenFoundOpen) {
    // Under these masks an ordinary new file would be 0666 or 0644, so 0600 has to come from the
    // function itself.
    for (const mode_t mask : {mode_t{000}, mode_t{022}}) {
        SCOPED_TRACE("umask " + octal(static_cast<int>(mask)));
        test::TempDir tmp;
        UmaskScope scope(mask);

        const fs::path fresh = tmp.path() / "fresh.sqlite";
        ASSERT_TRUE(make_private_file(fresh));
        EXPECT_EQ(mode_of(fresh), 0600);
        EXPECT_EQ(fs::file_size(fresh), 0u);

        const fs::path open = tmp.path() / "open.sqlite";
        std::ofstream(open) << "kept";
        ASSERT_EQ(::chmod(open.c_str(), 0664), 0);
        // An existing file is tightened without being truncated, which would destroy a database
        // already in use.
        ASSERT_TRUE(make_private_file(open));
        EXPECT_EQ(mode_of(open), 0600);
        EXPECT_EQ(read_all(open), "kept");

        // SQLite keeps its write-ahead log under the database's name plus "-wal", and that log
        // holds user data too.
        const fs::path log = tmp.path() / "open.sqlite-wal";
        std::ofstream(log) << "log";
        ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
        keep_file_private(log);
        EXPECT_EQ(mode_of(log), 0600);
        // A missing file is passed over quietly and, unlike with make_private_file, not created.
        keep_file_private(tmp.path() / "missing");
        EXPECT_FALSE(fs::exists(tmp.path() / "missing"));

        // Only files: a folder in the file's place is left as it is.
        const fs::path folder = tmp.path() / "folder.sqlite";
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        keep_file_private(folder);
        EXPECT_EQ(mode_of(folder), 0755);

        const fs::path clip = tmp.path() / "clip.wav";
        // The zero byte in the middle catches code that treats the data as a C string.
        const std::vector<std::uint8_t> bytes = {'R', 'I', 'F', 'F', 0, 1, 2};
        ASSERT_TRUE(write_private_file(clip, bytes));
        EXPECT_EQ(mode_of(clip), 0600);
        // The explicit length of 7 is needed, since a string built from the literal alone would
        // end at the first zero byte.
        EXPECT_EQ(read_all(clip), std::string("RIFF\0\1\2", 7));
    }
    test::TempDir tmp;
    // The folder "no" does not exist, and the file functions report that as a failure instead of
    // creating it.
    Status refused = make_private_file(tmp.path() / "no" / "folder");
    EXPECT_FALSE(refused);
    EXPECT_FALSE(write_private_file(tmp.path() / "no" / "folder", std::vector<std::uint8_t>{1}));
}

}  // namespace
}  // namespace quorvel
