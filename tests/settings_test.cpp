/*
 * Checks how a settings record travels between memory, a JSON file and a credential store. Loading
 * parses config.json, falls back to the defaults when the text is refused, and may rewrite the
 * file to migrate a hotkey, drop retired keys or move tokens into the store. Saving sends tokens
 * to the store, keeps an unreadable old file under another name, then writes a temporary file and
 * renames it over the old one. The fixture gives each test its own folder and store, but the
 * settings_detail hooks are shared by the whole process, so a test that sets one must put it back.
 */
#include "settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fake/memory_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using platform::MemoryCredentialStore;

// A file that cannot be opened reads as an empty string, so an empty result alone does not tell a
// missing file from an empty one.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content but leaves the mode of an existing file as it was. The parent folder
// must exist already.
void write_text(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// The exact bytes of a saved default record: 25 keys in a fixed order, two spaces of indent and no
// newline at the end. The two tokens have no key here, because a normal save puts them in the
// store.
const char* const kDefaultFile =
    "{\n"
    "  \"microphone\": \"default\",\n"
    "  \"whisperModel\": \"cloud-indic-v1\",\n"
    "  \"modelDir\": \"\",\n"
    "  \"toggleHotkey\": \"CmdOrCtrl+Shift+Space\",\n"
    "  \"pushToTalkHotkey\": \"CapsLock\",\n"
    "  \"language\": \"en\",\n"
    "  \"initialPrompt\": \"\",\n"
    "  \"saveTranscriptions\": true,\n"
    "  \"keepAudioClips\": false,\n"
    "  \"fixupHotkey\": \"CmdOrCtrl+Shift+Semicolon\",\n"
    "  \"streamingCaptions\": false,\n"
    "  \"vadSilenceMs\": 0,\n"
    "  \"loginStartup\": false,\n"
    "  \"startHiddenOnLogin\": true,\n"
    "  \"prewarmMicrophone\": true,\n"
    "  \"formAwareDictation\": true,\n"
    "  \"cloudLanguage\": \"unknown\",\n"
    "  \"cloudMode\": \"transcribe\",\n"
    "  \"googleSub\": \"\",\n"
    "  \"googleEmail\": \"\",\n"
    "  \"googleGivenName\": \"\",\n"
    "  \"googleFamilyName\": \"\",\n"
    "  \"googleName\": \"\",\n"
    "  \"googlePicture\": \"\",\n"
    "  \"idTokenExpiresAt\": 0\n"
    "}";

// The members depend on their order: dir is built from tmp and file from dir. Neither path is
// created here, so a test can also start from a missing folder.
class SettingsTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path dir = tmp.path() / "com.quorvel.app";
    fs::path file = dir / "config.json";
    MemoryCredentialStore store;

    void write_config(const std::string& text) {
        // The folder as the program makes it: the user's alone.
        fs::create_directories(dir);
        // create_directories leaves the mode to the umask, so the owner-only mode is set
        // explicitly.
        fs::permissions(dir, fs::perms::owner_all);
        write_text(file, text);
    }
};

TEST_F(SettingsTest, DefaultFileHasExactBytes) {
    ASSERT_TRUE(Settings::defaults().save(dir, store));
    EXPECT_EQ(read_text(file), kDefaultFile);
}

TEST_F(SettingsTest, FileAndFolderArePrivate) {
    ASSERT_TRUE(Settings::defaults().save(dir, store));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask 0777 removes the file-type bits that st_mode also carries. The folder has the
    // execute bit as well, which its owner needs to enter it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A file put there open to others is closed when it is read.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    (void)Settings::load(dir, store);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, ReplyIsCompactAndNeverCarriesTokens) {
    Settings s;
    s.google_sub = "sub-1";
    s.id_token = "secret-id";
    s.refresh_token = "secret-refresh";
    s.id_token_expires_at = -5;
    const std::string reply = settings_reply_json(s);
    // A search for any blank works as a test of compactness because no value in this record
    // contains one.
    EXPECT_EQ(reply.find(' '), std::string::npos);
    EXPECT_EQ(reply.find('\n'), std::string::npos);
    EXPECT_NE(reply.find("\"googleSub\":\"sub-1\""), std::string::npos);
    // The closing brace in the pattern shows that the expiry is the last key, so no token follows
    // it.
    EXPECT_NE(reply.find("\"idTokenExpiresAt\":-5}"), std::string::npos);
    // The quote after idToken matters: without it the pattern would also match idTokenExpiresAt,
    // which belongs in the reply.
    EXPECT_EQ(reply.find("idToken\""), std::string::npos);
    EXPECT_EQ(reply.find("refreshToken"), std::string::npos);
    EXPECT_EQ(reply.find("secret"), std::string::npos);
    EXPECT_EQ(reply.rfind("{\"microphone\":\"default\",\"whisperModel\"", 0), 0u);
}

TEST(SettingsReader, RefusesWhatIsNotARecord) {
    struct Case {
        std::string input;
        std::string error;
    };
    // hotkey is an older name for toggleHotkey, so the two together count as one field given
    // twice, in either order. 4294967296 is 2^32, one more than a u32 holds, and
    // 9223372036854775808 is 2^63, one more than an i64 holds. 1e3 is a whole number but is
    // written as a floating one, and is refused for that. The array has 27 values, for the 25 keys
    // of the saved file and the two tokens, and then a 28th that has no field.
    const Case cases[] = {
        {R"({"hotkey":"a","toggleHotkey":"b"})", "duplicate field `toggleHotkey`"},
        {R"({"toggleHotkey":"a","hotkey":"b"})", "duplicate field `toggleHotkey`"},
        {R"({"microphone":"a","microphone":"b"})", "duplicate field `microphone`"},
        {R"({"vadSilenceMs":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"vadSilenceMs":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"vadSilenceMs":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"idTokenExpiresAt":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"idTokenExpiresAt":1e3})", "invalid type: floating point `1e3`, expected i64"},
        {R"({"language":null})", "invalid type: null, expected a string"},
        {R"({"saveTranscriptions":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"("text")", "invalid type: string \"text\", expected struct Settings"},
        {"42", "invalid type: integer `42`, expected struct Settings"},
        {"null", "invalid type: null, expected struct Settings"},
        {R"(["a","b","c","d","e","f","g",true,true,"h",true,0,true,true,true,true,"i","j","k","l","m","n","o","p","q",0,"r","extra"])",
         "invalid length 28, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        auto r = settings_from_json_text(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.message(), c.error) << c.input;
    }
    // Malformed JSON, text after the value, a byte-order mark.
    for (const std::string& bad : {std::string("{} x"), std::string("{"), std::string("\xEF\xBB\xBF{}"),
                                  std::string(R"({"microphone":"a",})"), std::string()}) {
        // Empty input is refused too, unlike {}, which is a valid record with every field at its
        // default.
        EXPECT_FALSE(settings_from_json_text(bad)) << bad;
    }
}

TEST(SettingsReader, AcceptsDefaultsAliasesArraysAndUnknownKeys) {
    auto empty = settings_from_json_text("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.value(), Settings::defaults());

    auto alias = settings_from_json_text(R"({"hotkey":"Alt+K"})");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->toggle_hotkey, "Alt+K");
    EXPECT_EQ(alias->push_to_talk_hotkey, "CapsLock");

    // An array fills the fields by position, so two elements set the microphone and the model, and
    // the fields after them keep their defaults.
    auto arr = settings_from_json_text(R"(["USB Mic","small"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->microphone, "USB Mic");
    EXPECT_EQ(arr->whisper_model, "small");
    EXPECT_EQ(arr->language, "en");

    // Unknown keys are skipped whatever they hold, repeated inner keys included.
    auto unknown = settings_from_json_text(R"({"engine":{"a":1,"a":[2]},"Microphone":"x","idTokenExpiresAt":-7})");
    ASSERT_TRUE(unknown);
    // Keys are matched by case: "Microphone" is just another unknown key and does not touch
    // microphone.
    EXPECT_EQ(unknown->microphone, "default");
    EXPECT_EQ(unknown->id_token_expires_at, -7);
}

TEST_F(SettingsTest, EscapedTextRoundTrips) {
    Settings s;
    s.initial_prompt = "say \"hi\"\nthen \\ café \x01";
    ASSERT_TRUE(s.save(dir, store));
    const std::string text = read_text(file);
    // The quote, the newline, the backslash and the control character are escaped, while é stays
    // as plain UTF-8 in the file.
    EXPECT_NE(text.find(R"("initialPrompt": "say \"hi\"\nthen \\ café \u0001")"), std::string::npos) << text;
    EXPECT_EQ(Settings::load(dir, store).initial_prompt, s.initial_prompt);
}

TEST_F(SettingsTest, LoadWithoutFileGivesDefaultsAndWritesNothing) {
    EXPECT_EQ(Settings::load(dir, store), Settings::defaults());
    // Loading must not even create the folder.
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SettingsTest, RefusedOrEmptyFilesGiveDefaultsAndStayUntouched) {
    // Apart from {}, these texts are refused as a whole. The retired ollamaUrl does not cause a
    // rewrite when another field is invalid, and the valid "de" before trailing text is not taken
    // over. Loading says nothing about it; the report comes with the save that replaces the file.
    for (const std::string& content : {std::string(""), std::string("  \n "), std::string("{}"),
                                      std::string(R"({"ollamaUrl":"x","vadSilenceMs":-1})"),
                                      std::string("\xff\xfe{}"), std::string(R"({"language":"de"} trailing)")}) {
        write_config(content);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const Settings s = Settings::load(dir, store);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(s, Settings::defaults()) << content;
        EXPECT_EQ(read_text(file), content);
    }
}

TEST_F(SettingsTest, RefusedFileIsKeptAsBadCopyOnNextSave) {
    const std::string broken = R"({"language": "de",})";
    write_config(broken);
    Settings s = Settings::load(dir, store);
    // Loading leaves the refused file alone. The copy is made when a save is about to replace it,
    // so a user can still repair the original until then.
    ASSERT_FALSE(fs::exists(dir / "config.json.bad"));
    s.language = "fr";
    ASSERT_TRUE(s.save(dir, store));
    EXPECT_EQ(read_text(dir / "config.json.bad"), broken);
    EXPECT_EQ(Settings::load(dir, store).language, "fr");

    // A later save of a good file leaves the kept copy alone.
    s.language = "es";
    ASSERT_TRUE(s.save(dir, store));
    EXPECT_EQ(read_text(dir / "config.json.bad"), broken);
}

// Whatever made the file unreadable, the first save that replaces it keeps
// it beside under a free name (an earlier kept file is never overwritten)
// and says so in one line; a file kept before is not kept twice.
TEST_F(SettingsTest, UnreadableFilesAreKeptUnderAFreeNameBeforeASaveReplacesThem) {
    // The record is signed out and the store works, so whatever is captured here can only be about
    // the kept file.
    auto save_with_log = [&](const std::string& language) {
        Settings s;
        s.language = language;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(s.save(dir, store)) << language;
        return testing::internal::GetCapturedStderr();
    };
    const auto line = [&](const std::string& reason, const std::string& kept) {
        return "[quorvel] The settings file \"" + file.string() + "\" could not be read (" + reason +
               "); it is kept as \"" + (dir / kept).string() + "\"\n";
    };

    // A missing file: nothing to keep, nothing said.
    EXPECT_EQ(save_with_log("de"), "");
    EXPECT_FALSE(fs::exists(dir / "config.json.bad"));

    struct Case {
        std::string content;
        std::string kept;    // the name it is kept under; empty: kept before, nothing said
        // The parser's text where it is compared word for word; empty where only the shape of the
        // line is checked.
        std::string reason;
    };
    // Each round leaves a good file behind, which the next one overwrites with its own content.
    // The first three texts differ and take the names .bad, .bad-2 and .bad-3. The fourth equals
    // the first, which .bad still holds, so no .bad-4 may appear.
    const std::vector<Case> cases = {
        {R"({"language": "de", "vadSilenceMs": -1})", "config.json.bad",
         "invalid value: integer `-1`, expected u32"},
        {"{\"microphone\": \"USB", "config.json.bad-2", ""},
        {"", "config.json.bad-3", ""},
        {R"({"language": "de", "vadSilenceMs": -1})", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        write_text(file, c.content);
        const std::string err = save_with_log("fr");
        EXPECT_EQ(Settings::load(dir, store).language, "fr");
        if (c.kept.empty()) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(read_text(dir / c.kept), c.content);
        if (!c.reason.empty()) {
            EXPECT_EQ(err, line(c.reason, c.kept));
        } else {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            // rfind with position 0 matches at the very start only, so this is a test for a
            // prefix.
            EXPECT_EQ(err.rfind("[quorvel] The settings file \"" + file.string() + "\" could not be read (", 0), 0u)
                << err;
            EXPECT_NE(err.find("; it is kept as \"" + (dir / c.kept).string() + "\"\n"), std::string::npos) << err;
        }
    }
    EXPECT_EQ(read_text(dir / "config.json.bad"), cases[0].content);
    EXPECT_FALSE(fs::exists(dir / "config.json.bad-4"));
}

// A file the system will not let us read is kept under a second name (its
// content is never read), so the save that replaces it loses nothing.
TEST_F(SettingsTest, AFileWeMayNotReadIsKeptBeforeItIsReplaced) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    const std::string content = R"({"language": "kn"})";
    write_config(content);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    EXPECT_EQ(Settings::load(dir, store), Settings::defaults());

    testing::internal::CaptureStderr();
    ASSERT_TRUE(Settings::defaults().save(dir, store));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not be read (Permission denied); it is kept as"), std::string::npos) << err;
    const fs::path kept = dir / "config.json.bad";
    // The second name leads to the same file, whose mode is still 0, so it has to be opened up
    // before the test can read it.
    ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
    EXPECT_EQ(read_text(kept), content);
    EXPECT_EQ(Settings::load(dir, store), Settings::defaults());
}

// A file we may not read and may not link either (another user's file, with
// the kernel's hard-link protection; a file system without hard links) is
// moved aside instead: the folder is ours. The save goes through, and so
// does every later one. As root the case is real: the save runs as another
// user in a child process; otherwise the link is made to fail.
TEST_F(SettingsTest, AFileWeMayNeitherReadNorLinkIsMovedAsideAndSavesGoOn) {
    const std::string content = R"({"language": "kn"})";
    write_config(content);
    int exit_code = -1;
    if (::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        // The child gives up root, so it needs search permission on tmp to reach dir at all.
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
        // Renaming an entry takes write permission on the folder, not on the file. With dir its
        // own and the file still root's, the child can move the file aside but cannot read it.
        ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);  // root's file, closed to the folder's owner
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child is a copy of the whole test program, so it must leave through _exit. Returning
        // would run the remaining tests a second time and destroy the fixture's TempDir under the
        // parent. Status 0 means both saves succeeded, 1 that one failed, 3 that the change of
        // user failed.
        if (pid == 0) {
            // The group goes first: once the user is no longer root, setgid would be refused.
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                ::_exit(3);
            }
            MemoryCredentialStore own;
            Settings first;
            first.language = "mr";
            Settings second;
            second.language = "ta";
            ::_exit(first.save(dir, own) && second.save(dir, own) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        exit_code = WEXITSTATUS(status);
    } else {
        ASSERT_EQ(::chmod(file.c_str(), 0), 0);
        // Stands in for link(2) and follows its convention: -1 as the result and the reason in
        // errno. EPERM is what the kernel's hard-link protection reports.
        settings_detail::link_file = [](const char*, const char*) {
            errno = EPERM;
            return -1;
        };
        Settings first;
        first.language = "mr";
        Settings second;
        second.language = "ta";
        testing::internal::CaptureStderr();
        exit_code = first.save(dir, store) && second.save(dir, store) ? 0 : 1;
        testing::internal::GetCapturedStderr();
        // Put back before the next ASSERT, which can leave the test early; otherwise later tests
        // would still get the failing link.
        settings_detail::link_file = ::link;
        ASSERT_EQ(::chmod((dir / "config.json.bad").c_str(), 0600), 0);
    }
    EXPECT_EQ(exit_code, 0) << "the saves failed";
    EXPECT_EQ(read_text(dir / "config.json.bad"), content);
    EXPECT_EQ(Settings::load(dir, store).language, "ta");
    // The first save left a readable file, so the second had nothing to keep.
    EXPECT_FALSE(fs::exists(dir / "config.json.bad-2"));
}

TEST_F(SettingsTest, LegacyHotkeyKeyIsWrittenBackUnderItsNewName) {
    write_config(R"({"hotkey":"Alt+H"})");
    // The old name is understood at load but does not cause a rewrite, unlike the push-to-talk
    // migration. The file changes with the next save.
    Settings s = Settings::load(dir, store);
    EXPECT_EQ(s.toggle_hotkey, "Alt+H");
    EXPECT_EQ(read_text(file), R"({"hotkey":"Alt+H"})");
    ASSERT_TRUE(s.save(dir, store));
    const std::string text = read_text(file);
    EXPECT_NE(text.find("\"toggleHotkey\": \"Alt+H\""), std::string::npos);
    // With both quotes in the pattern, toggleHotkey and the other hotkey names cannot match.
    EXPECT_EQ(text.find("\"hotkey\""), std::string::npos);
}

TEST_F(SettingsTest, PushToTalkMigration) {
    write_config(R"({"pushToTalkHotkey":"CmdOrCtrl+Shift+Enter","language":"hi"})");
    testing::internal::CaptureStdout();
    Settings s = Settings::load(dir, store);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[quorvel] Migrated push_to_talk_hotkey: CmdOrCtrl+Shift+Enter -> CapsLock\n");
    EXPECT_EQ(s.push_to_talk_hotkey, "CapsLock");
    EXPECT_EQ(s.language, "hi");
    EXPECT_NE(read_text(file).find("\"pushToTalkHotkey\": \"CapsLock\""), std::string::npos);

    // The migration compares the exact text. A value that differs in case or by one leading blank
    // counts as the user's own choice, and neither the record nor the file changes.
    for (const char* other : {"cmdorctrl+shift+enter", " CmdOrCtrl+Shift+Enter"}) {
        const std::string content = std::string(R"({"pushToTalkHotkey":")") + other + "\"}";
        write_config(content);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Settings::load(dir, store).push_to_talk_hotkey, other);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(read_text(file), content);
    }
}

TEST_F(SettingsTest, MigrationFailureIsLoggedAndKeptInMemory) {
    // The record is signed in and carries a token, so the save behind the migration has to reach
    // the store and fails there. The new hotkey still applies to the loaded record.
    write_config(R"({"pushToTalkHotkey":"CmdOrCtrl+Shift+Enter","googleSub":"s","idToken":"tok"})");
    store.set_unavailable(true);
    testing::internal::CaptureStderr();
    Settings s = Settings::load(dir, store);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.push_to_talk_hotkey, "CapsLock");
    EXPECT_NE(err.find(std::string("[quorvel] Failed to migrate push_to_talk_hotkey to CapsLock: ") +
                       MemoryCredentialStore::kUnavailableMessage + "\n"),
              std::string::npos)
        << err;
}

TEST_F(SettingsTest, RetiredKeysAreScrubbedAtLoad) {
    // ollamaUrl is what triggers the rewrite. somethingElse disappears with it, because a save
    // writes the known fields and nothing else.
    write_config(R"({"ollamaUrl":"http://x","somethingElse":1,"language":"ta"})");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Settings s = Settings::load(dir, store);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.language, "ta");
    const std::string text = read_text(file);
    EXPECT_EQ(text.find("ollamaUrl"), std::string::npos);
    EXPECT_EQ(text.find("somethingElse"), std::string::npos);
    EXPECT_NE(text.find("\"language\": \"ta\""), std::string::npos);

    // Without a retired key at the top level there is no rewrite, so unknown keys stay in the
    // file.
    write_config(R"({"initialPrompt":"p","other":{"engine":"x"}})");
    Settings::load(dir, store);
    EXPECT_EQ(read_text(file), R"({"initialPrompt":"p","other":{"engine":"x"}})");
}

TEST_F(SettingsTest, TokensInTheFileMoveToTheStore) {
    // A non-empty googleSub marks the record as signed in, and only then are tokens found in the
    // file worth keeping.
    write_config(R"({"googleSub":"sub","idToken":"id-1","refreshToken":"rt-1"})");
    Settings s = Settings::load(dir, store);
    EXPECT_EQ(s.id_token, "id-1");
    EXPECT_EQ(s.refresh_token, "rt-1");
    const std::string text = read_text(file);
    EXPECT_EQ(text.find("id-1"), std::string::npos);
    EXPECT_EQ(text.find("rt-1"), std::string::npos);
    auto items = store.items();
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces. A missing item would come back as an empty string and fail the
    // comparison.
    EXPECT_EQ((items[{"com.quorvel.app", "idToken"}]), "id-1");
    EXPECT_EQ((items[{"com.quorvel.app", "refreshToken"}]), "rt-1");

    // The next load reads them back from the store.
    Settings again = Settings::load(dir, store);
    EXPECT_EQ(again.id_token, "id-1");
    EXPECT_EQ(again.refresh_token, "rt-1");
}

TEST_F(SettingsTest, TokensOfASignedOutFileAreDroppedNotStored) {
    // An item from an earlier sign-in, to show that the rewrite at load also clears the store and
    // does not merely skip storing the stale tokens.
    store.put("com.quorvel.app", "idToken", "old-id");
    write_config(R"({"googleSub":"","idToken":"stale-id","refreshToken":"stale-rt","language":"kn"})");
    Settings s = Settings::load(dir, store);
    EXPECT_EQ(s.id_token, "");
    EXPECT_EQ(s.refresh_token, "");
    EXPECT_EQ(s.language, "kn");
    const std::string text = read_text(file);
    EXPECT_EQ(text.find("stale"), std::string::npos);
    EXPECT_NE(text.find("\"language\": \"kn\""), std::string::npos);
    // The signed-out save leaves no item behind.
    EXPECT_TRUE(store.items().empty());
}

TEST_F(SettingsTest, OneRewriteAtLoadAlsoMovesTheTokens) {
    // Two reasons for a rewrite meet here, a retired key and a token in the file. The result must
    // satisfy both, without a complaint on stderr.
    write_config(R"({"googleSub":"sub","idToken":"id-1","ollamaUrl":"x"})");
    testing::internal::CaptureStderr();
    Settings s = Settings::load(dir, store);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.id_token, "id-1");
    const std::string text = read_text(file);
    EXPECT_EQ(text.find("id-1"), std::string::npos);
    EXPECT_EQ(text.find("ollamaUrl"), std::string::npos);
    EXPECT_EQ((store.items()[{"com.quorvel.app", "idToken"}]), "id-1");
}

TEST_F(SettingsTest, TokensStayInFileWhenTheStoreIsUnavailable) {
    const std::string content = R"({"googleSub":"sub","idToken":"id-1"})";
    write_config(content);
    store.set_unavailable(true);
    testing::internal::CaptureStderr();
    Settings s = Settings::load(dir, store);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[quorvel] "), std::string::npos);
    EXPECT_EQ(s.id_token, "id-1");
    // The file holds the only copy of id-1, so rewriting it while the store refuses the token
    // would lose the sign-in.
    EXPECT_EQ(read_text(file), content);

    // A save that must store a token fails and writes nothing anywhere.
    s.language = "mr";
    // Without TokenWrite::BestEffort a refused token fails the save, and the file keeps its old
    // language too.
    auto st = s.save(dir, store);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message(), MemoryCredentialStore::kUnavailableMessage);
    EXPECT_EQ(read_text(file), content);

    // A save that changes no account field writes the file, and the tokens
    // the store cannot take stay in it: the next start still has them and
    // moves them once the store is there.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.save(dir, store, TokenWrite::BestEffort));
    testing::internal::GetCapturedStderr();
    const Settings read_back = Settings::load(dir, store);
    EXPECT_EQ(read_back.language, "mr");
    EXPECT_EQ(read_back.id_token, "id-1");
    EXPECT_EQ(read_back.refresh_token, "");
    EXPECT_EQ(read_text(file).find("refreshToken"), std::string::npos) << "only what the store could not take";

    // Once the store is back, a load alone is enough to move id-1 out of the file.
    store.set_unavailable(false);
    testing::internal::CaptureStderr();
    const Settings moved = Settings::load(dir, store);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(moved.id_token, "id-1");
    EXPECT_EQ((store.items()[{"com.quorvel.app", "idToken"}]), "id-1");
    EXPECT_EQ(read_text(file).find("id-1"), std::string::npos);
}

TEST_F(SettingsTest, SignedOutRecordsRemoveItemsAndSignedInOnesKeepThem) {
    store.put("com.quorvel.app", "idToken", "old-id");
    store.put("com.quorvel.app", "refreshToken", "old-rt");

    // Signed in with empty tokens in memory: the items stay.
    write_config(R"({"googleSub":"sub"})");
    Settings in = Settings::load(dir, store);
    EXPECT_EQ(in.id_token, "old-id");
    // An empty token beside a non-empty google_sub does not mean "delete": the save leaves the
    // stored items as they are. Removing them takes a record with an empty google_sub.
    in.id_token.clear();
    in.refresh_token.clear();
    ASSERT_TRUE(in.save(dir, store));
    EXPECT_EQ(store.items().size(), 2u);

    // A signed-out file never reads the store; its save removes the items.
    write_config(R"({"googleSub":""})");
    // Both items are still in the store at this point, so the empty tokens show that the load did
    // not fetch them.
    Settings out = Settings::load(dir, store);
    EXPECT_EQ(out.id_token, "");
    EXPECT_EQ(out.refresh_token, "");
    ASSERT_TRUE(out.save(dir, store));
    EXPECT_TRUE(store.items().empty());
}

TEST_F(SettingsTest, SignedOutSaveWritesFileEvenWhenStoreIsUnavailable) {
    store.set_unavailable(true);
    Settings s;
    s.language = "bn";
    testing::internal::CaptureStderr();
    // A signed-out save has no token to lose, so failing to remove the old items costs one line on
    // stderr and not the save.
    ASSERT_TRUE(s.save(dir, store));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[quorvel] ", 0), 0u);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(Settings::load(dir, store).language, "bn");
}

TEST_F(SettingsTest, SaveReportsTheSystemMessageWithoutPrefix) {
    fs::create_directories(tmp.path());
    // A plain file now has the folder's name, so creating the folder fails with EEXIST, whose
    // system text is expected below.
    write_text(dir, "not a folder");
    auto st = Settings::defaults().save(dir, store);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message(), "File exists");
}

TEST_F(SettingsTest, CrashBeforeReplaceLeavesTheOldFile) {
    Settings old;
    old.language = "old";
    ASSERT_TRUE(old.save(dir, store));
    const std::string before = read_text(file);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The hook runs when the temporary file is written but not yet renamed. _exit ends the
        // child there without destructors or cleanup, as a crash would. The hook is set in the
        // child's copy of memory, so the parent has nothing to restore.
        settings_detail::before_replace_hook = [] { ::_exit(0); };
        Settings next;
        next.language = "new";
        (void)next.save(dir, store);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 0 comes from the hook alone; 1 would mean that the save returned without reaching it.
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(read_text(file), before);

    // The interrupted save's temporary file is cleared at the next start.
    auto temp_files = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            n += e.path().filename().string().rfind("config.json.tmp-", 0) == 0 ? 1 : 0;
        }
        return n;
    };
    // The one left by the child. Clearing it is the work of load; a save must not do it, since the
    // file could belong to another save in progress.
    EXPECT_EQ(temp_files(), 1);
    EXPECT_EQ(Settings::load(dir, store).language, "old");
    EXPECT_EQ(temp_files(), 0);
}

// A save that starts while another one has written its temporary file but
// not yet renamed it must leave that file alone.
TEST_F(SettingsTest, OverlappingSavesBothSucceed) {
    // The hook's lambda captures nothing, so it reaches the fixture's folder and store through
    // these static pointers.
    static fs::path* inner_dir = nullptr;
    static MemoryCredentialStore* inner_store = nullptr;
    inner_dir = &dir;
    inner_store = &store;
    settings_detail::before_replace_hook = [] {
        // Unhooked first, or the inner save would run the hook again and recurse without end.
        settings_detail::before_replace_hook = nullptr;
        Settings inner;
        inner.language = "inner";
        EXPECT_TRUE(inner.save(*inner_dir, *inner_store));
    };
    Settings outer;
    outer.language = "outer";
    auto st = outer.save(dir, store);
    // Cleared here as well, in case the outer save failed before it reached the hook.
    settings_detail::before_replace_hook = nullptr;
    ASSERT_TRUE(st) << st.message();
    // The inner save runs from start to end inside the outer one, which renames its file last, so
    // its language remains.
    EXPECT_EQ(Settings::load(dir, store).language, "outer");
}

// A "config.json" that cannot be read (here a folder of that name) gives the
// defaults at load, and a save reports the system's text; neither throws.
TEST_F(SettingsTest, UnreadableFileGivesDefaultsAndSaveReportsTheFailure) {
    // This makes dir as well, with config.json as a folder inside it.
    fs::create_directories(file);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Settings::load(dir, store), Settings::defaults());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    auto st = Settings::defaults().save(dir, store);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(file));
    // A folder in the file's place is not moved aside as an unreadable file would be; it stays
    // where it is and the save fails.
    EXPECT_FALSE(fs::exists(dir / "config.json.bad"));
}

}  // namespace
}  // namespace quorvel
