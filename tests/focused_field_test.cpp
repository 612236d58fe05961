// The focused-field readers without a desktop: what an element's properties
// become as a form hint, the readers over the frontmost window, the line
// protocol of the reader process, and the client's handling of a reader
// process that is missing, silent or talks nonsense.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forms/classify.hpp"
#include "forms/element_hint.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_focused_element.hpp"
#include "platform/linux/atspi_field_reader.hpp"
#include "platform/linux/field_reader_protocol.hpp"
#include "recorder/focused_field.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using forms::FieldKind;
using platform::FocusedElement;

FocusedElement element(std::string role, std::string name, std::string label, std::string description,
                       std::string placeholder, std::string input_type, bool password = false) {
    FocusedElement e;
    e.role = std::move(role);
    e.name = std::move(name);
    e.label = std::move(label);
    e.description = std::move(description);
    e.placeholder = std::move(placeholder);
    e.input_type = std::move(input_type);
    e.is_password = password;
    return e;
}

TEST(ElementHint, MapsWhatTheToolkitsExposeToTheHintAndItsKind) {
    struct Case {
        const char* what;
        FocusedElement element;
        forms::FieldHint hint;
        FieldKind kind;
    };
    const std::vector<Case> cases = {
        {"GTK entry named by its label",
         element("text", "", "E-mail address", "", "name@example.com", ""),
         {"E-mail address", "name@example.com", "", "text", "", false},
         FieldKind::Email},
        {"the element's own name wins over its label",
         element("entry", "Phone", "Contact", "", "", ""),
         {"Phone", "", "", "entry", "", false},
         FieldKind::Phone},
        {"web page: the input type alone",
         element("entry", "Where", "", "", "", "url"),
         {"Where", "", "url", "entry", "", false},
         FieldKind::Url},
        {"web page: tel input type",
         element("entry", "Call me on", "", "", "", "tel"),
         {"Call me on", "", "tel", "entry", "", false},
         FieldKind::Phone},
        {"the placeholder alone",
         element("text", "", "", "", "Postcode", ""),
         {"", "Postcode", "", "text", "", false},
         FieldKind::Zip},
        {"the description (a tooltip)",
         element("text", "", "Contact", "Your date of birth", "", ""),
         {"Contact", "", "", "text", "Your date of birth", false},
         FieldKind::Date},
        {"a plain field has no kind",
         element("text", "", "Notes", "", "", ""),
         {"Notes", "", "", "text", "", false},
         FieldKind::None},
        {"a password field keeps nothing but its role",
         element("password text", "E-mail password", "Password", "phone", "", "", true),
         {"", "", "", "password text", "", true},
         FieldKind::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const forms::FieldHint hint = forms::hint_from_element(c.element);
        EXPECT_EQ(hint.text_1, c.hint.text_1);
        EXPECT_EQ(hint.text_2, c.hint.text_2);
        EXPECT_EQ(hint.text_3, c.hint.text_3);
        EXPECT_EQ(hint.text_4, c.hint.text_4);
        EXPECT_EQ(hint.text_5, c.hint.text_5);
        EXPECT_EQ(hint.is_password, c.hint.is_password);
        EXPECT_EQ(forms::classify(hint), c.kind);
    }
}

struct Readers {
    std::shared_ptr<platform::FakeFrontmostWindow> windows = std::make_shared<platform::FakeFrontmostWindow>();
    std::shared_ptr<platform::FakeFocusedElementReader> elements =
        std::make_shared<platform::FakeFocusedElementReader>();
    FieldHintReader hint = field_hint_reader(windows, elements);
    FocusedTextReader text = focused_text_reader(windows, elements);

    void front(std::int64_t pid) {
        platform::WindowInfo w;
        w.id = 7;
        w.app_name = "Form";
        w.pid = pid;
        windows->set(w);
    }
};

TEST(FocusedFieldReaders, AskTheFrontmostApplicationOnly) {
    Readers r;
    // No frontmost window, or one whose process is unknown: nothing is asked.
    EXPECT_FALSE(r.hint());
    ASSERT_TRUE(r.text().ok());
    EXPECT_FALSE(r.text().value());
    r.front(0);
    EXPECT_FALSE(r.hint());
    EXPECT_FALSE(r.text().value());
    EXPECT_TRUE(r.elements->calls().empty());

    FocusedElement field = element("text", "", "E-mail address", "", "", "");
    field.text = "ada at example dot com";
    r.elements->set(42, std::optional<FocusedElement>(field));
    r.front(42);
    const auto hint = r.hint();
    ASSERT_TRUE(hint);
    EXPECT_EQ(forms::classify(*hint), FieldKind::Email);
    const auto text = r.text();
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(text.value());
    EXPECT_EQ(text.value()->text, "ada at example dot com");
    // The hint never asks for the text.
    const std::vector<platform::FakeFocusedElementReader::Call> calls = {{42, false}, {42, true}};
    EXPECT_EQ(r.elements->calls(), calls);
}

TEST(FocusedFieldReaders, ReportFailuresAndPasswordFieldsAsTheirUsersNeed) {
    Readers r;
    r.front(42);
    // A failed read: the hint is simply absent, the watcher sees the error.
    r.elements->set(42, make_error("the application: no answer"));
    EXPECT_FALSE(r.hint());
    const auto failed = r.text();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "the application: no answer");

    // A password field: a hint that classify() leaves alone, and no text,
    // even if a reader handed one over.
    FocusedElement password = element("password text", "", "", "", "", "", true);
    password.text = "hunter2";
    r.elements->set(42, std::optional<FocusedElement>(password));
    const auto hint = r.hint();
    ASSERT_TRUE(hint);
    EXPECT_TRUE(hint->is_password);
    EXPECT_EQ(forms::classify(*hint), FieldKind::None);
    const auto text = r.text();
    ASSERT_TRUE(text.ok());
    EXPECT_FALSE(text.value());

    // An element that reports no text interface.
    r.elements->set(42, std::optional<FocusedElement>(element("text", "", "Notes", "", "", "")));
    EXPECT_FALSE(r.text().value());
}

TEST(FieldReaderProtocol, CarriesQuestionsAndAnswersAcrossTheLine) {
    using namespace platform::field_reader;
    const Question q{1234, true};
    const auto read_q = read_question(write_question(q));
    ASSERT_TRUE(read_q.ok());
    EXPECT_EQ(read_q.value(), q);

    FocusedElement e = element("text", "Name \"quoted\"", "Label", "line\nbreak", "ph", "email");
    e.text = "text with \xC3\xA9 and a\nnewline";
    const std::vector<Answer> answers = {
        Answer{},
        Answer{std::nullopt, false, e},
        Answer{std::string("the element's text: no answer"), true, std::nullopt},
        Answer{std::string("the element's role: gone"), false, std::nullopt},
    };
    for (const Answer& a : answers) {
        const std::string line = write_answer(a);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        const auto back = read_answer(line);
        ASSERT_TRUE(back.ok()) << line;
        EXPECT_EQ(back.value(), a) << line;
    }

    // Bytes that are not UTF-8 are replaced, never a broken line.
    FocusedElement odd = element("text", "", "", "", "", "");
    odd.text = std::string("a\xFF" "b");
    const auto back = read_answer(write_answer(Answer{std::nullopt, false, odd}));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().element->text, "a\xEF\xBF\xBD" "b");

    // A password element never carries text, whatever the line says.
    const auto password = read_answer(R"({"element":{"role":"password text","password":true,"text":"x"}})");
    ASSERT_TRUE(password.ok());
    EXPECT_TRUE(password.value().element->is_password);
    EXPECT_FALSE(password.value().element->text);

    struct Bad {
        const char* line;
        const char* error;
    };
    for (const Bad& bad : std::vector<Bad>{
             {"", "the field reader's answer is not a JSON object"},
             {"[1]", "the field reader's answer is not a JSON object"},
             {"{}", "the field reader's answer has neither an element nor an error"},
             {R"({"element":3})", "the field reader's element is not an object"},
         }) {
        const auto answer = read_answer(bad.line);
        ASSERT_FALSE(answer.ok()) << bad.line;
        EXPECT_EQ(answer.message(), bad.error);
    }
    EXPECT_EQ(read_question("{\"text\":true}").message(), "the question has no process id");
    EXPECT_EQ(read_question("pid 3").message(), "the question is not a JSON object");
}

// A stand-in for the reader process: a shell script.
std::filesystem::path script(const test::TempDir& dir, const std::string& name, const std::string& body) {
    const std::filesystem::path path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

TEST(FieldReaderClient, SurvivesAReaderThatIsMissingSilentOrConfused) {
    test::TempDir dir;
    const std::int64_t other = 999999;

    {
        platform::AtspiFieldReader missing({.program = dir.path() / "nowhere"});
        const auto read = missing.read_focused(other, false);
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.message().find("is not installed"), std::string::npos) << read.message();
    }

    {
        // A reader that never answers is ended, and the application rests.
        platform::AtspiFieldReader silent({.program = script(dir, "silent", "exec sleep 30"),
                                           .answer_limit = 200ms,
                                           .rest = 60s});
        ASSERT_TRUE(silent.start().ok());
        EXPECT_GT(silent.reader_pid(), 0);
        const auto t0 = std::chrono::steady_clock::now();
        const auto read = silent.read_focused(other, true);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.message(), "the application did not answer: no answer within 200 ms");
        EXPECT_LT(took, 5s);
        EXPECT_EQ(silent.reader_pid(), 0);
        const auto again = silent.read_focused(other, true);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.message(), "the application is not answering; it is asked again after a rest");
        // Another application is asked, through a new reader.
        const auto next = silent.read_focused(other + 1, false);
        ASSERT_FALSE(next.ok());
        EXPECT_EQ(next.message(), "the application did not answer: no answer within 200 ms");
    }

    {
        // Nonsense, then an early end: both are errors, and the next read
        // starts a fresh reader that answers.
        const auto state = dir.path() / "started-once";
        platform::AtspiFieldReader confused({.program = script(dir, "confused",
                                                               "if [ -e " + state.string() +
                                                                   " ]; then\n"
                                                                   "  while read q; do echo '{\"element\":null}'; done\n"
                                                                   "else\n"
                                                                   "  touch " + state.string() + "\n"
                                                                   "  read q; echo 'not json'; read q\n"
                                                                   "fi"),
                                             .answer_limit = 2s});
        const auto garbled = confused.read_focused(other, false);
        ASSERT_FALSE(garbled.ok());
        EXPECT_EQ(garbled.message(), "the field reader's answer is not a JSON object");
        const auto fine = confused.read_focused(other, false);
        ASSERT_TRUE(fine.ok()) << fine.message();
        EXPECT_FALSE(fine.value());
    }

    {
        // The program's own windows are never read: nothing is asked.
        platform::AtspiFieldReader own({.program = script(dir, "own", "exec sleep 30"), .answer_limit = 100ms});
        const auto read = own.read_focused(getpid(), true);
        ASSERT_TRUE(read.ok());
        EXPECT_FALSE(read.value());
        EXPECT_EQ(own.reader_pid(), 0);
    }
}

}  // namespace
}  // namespace quorvel
