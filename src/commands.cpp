/*
 * Turns spoken commands and snippet triggers inside a dictated text into edits of that text. The
 * text is split into words, and a normalised token for each word serves for matching while the
 * original word serves for output. At each position the commands are tried first, then the
 * snippets, and otherwise the word is copied; a Builder collects the result and carries modes such
 * as all caps from one word to the next. The clock functions at the end supply date, time and
 * weekday texts under the names "date", "time" and "day".
 */
#include "commands.hpp"

#include <algorithm>
#include <cstddef>
#include <ctime>

#include "util/text.hpp"

namespace quorvel::commands {

using Type = VoiceCommandAction::Type;

// The first entry that matches wins, so a phrase that begins with another whole phrase must stand
// before it. Words must be lower-case and free of outer punctuation, because they are compared
// with tokens. The number after the words says how many of them count; the action then holds type,
// line feed count, mark and on/off.
const std::array<VoiceCommand, 16> VOICE_COMMANDS = {{
    {{"all", "caps", "on"}, 3, {Type::AllCaps, 0, 0, true}},
    {{"all", "caps", "off"}, 3, {Type::AllCaps, 0, 0, false}},
    {{"new", "paragraph"}, 2, {Type::Newlines, 2, 0, false}},
    {{"new", "line"}, 2, {Type::Newlines, 1, 0, false}},
    {{"question", "mark"}, 2, {Type::Punctuation, 0, '?', false}},
    {{"exclamation", "point"}, 2, {Type::Punctuation, 0, '!', false}},
    {{"exclamation", "mark"}, 2, {Type::Punctuation, 0, '!', false}},
    {{"scratch", "that"}, 2, {Type::ScratchThat, 0, 0, false}},
    {{"delete", "that"}, 2, {Type::ScratchThat, 0, 0, false}},
    {{"cap", "that"}, 2, {Type::CapThat, 0, 0, false}},
    {{"bullet", "list"}, 2, {Type::BulletList, 0, 0, false}},
    {{"clipboard", "instead"}, 2, {Type::ClipboardInstead, 0, 0, false}},
    {{"code", "mode"}, 2, {Type::CodeMode, 0, 0, false}},
    {{"newline"}, 1, {Type::Newlines, 1, 0, false}},
    {{"period"}, 1, {Type::Punctuation, 0, '.', false}},
    {{"comma"}, 1, {Type::Punctuation, 0, ',', false}},
}};

namespace {

using text::char_at;
using text::char_before;
using text::split_white_space;
using Char = text::CharAt;

// The 32 printable ASCII characters that are neither letters, digits nor
// the space.
bool is_ascii_punctuation(char c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

bool is_alphabetic(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::is_alphabetic(c);
}

bool ends_with_white_space(const std::string& s) { return text::trim_end(s).size() != s.size(); }

bool starts_with_white_space(std::string_view s) { return text::trim_start(s).size() != s.size(); }

bool ends_with_any(const std::string& s, std::string_view marks) {
    return !s.empty() && marks.find(s.back()) != std::string_view::npos;
}

void trim_spaces_and_tabs(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.pop_back();
    }
}

// Where the last finished sentence of `s` ends: past its '.', '!' or '?' and
// any closing quotes or brackets after it; 0 when no sentence has ended. A
// point inside an address or a number ends nothing.
std::size_t end_of_last_sentence(std::string_view s) {
    // Tries the marks from the last one backwards. In "Hi. See example.com" the point at 15 ends
    // nothing, so the search goes on to the one at 2 and gives 3.
    std::size_t mark = s.find_last_of(".!?");
    while (mark != std::string_view::npos) {
        const std::size_t end = text::sentence_end_after(s, mark + 1);
        if (end != std::string_view::npos) {
            return end;
        }
        // At 0, mark - 1 would wrap to npos and start the search at the end again, without ever
        // finishing.
        if (mark == 0) {
            break;
        }
        mark = s.find_last_of(".!?", mark - 1);
    }
    return 0;
}

// Upper-cases the first character of the last run of alphabetic characters.
void cap_last_word(std::string& out) {
    // Steps back over whatever follows the last letter, so "hello world, " still becomes "hello
    // World, ". A text without letters is left alone.
    std::size_t end = out.size();
    while (end > 0) {
        const Char c = char_before(out, end);
        if (is_alphabetic(c.cp)) {
            break;
        }
        end -= c.len;
    }
    if (end == 0) {
        return;
    }
    std::size_t start = end;
    Char first{0, 0};
    while (start > 0) {
        const Char c = char_before(out, start);
        if (!is_alphabetic(c.cp)) {
            break;
        }
        start -= c.len;
        first = c;
    }
    // Replaces by byte length, since the upper-case form may be longer than the character it
    // replaces. The loop above has run at least once here, so `first` is set.
    out.replace(start, first.len, text::encode(text::to_upper(first.cp)));
}

// The expansion with its placeholders answered by the resolver.
std::string resolve_placeholders(std::string_view expansion, const SnippetResolver& resolver) {
    // Copies the text between placeholders and asks the resolver for each trimmed name, so "{{
    // date }}" asks for "date". An opening "{{" that is never closed is copied with all that
    // follows it.
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = expansion.find("{{", pos);
        if (open == std::string_view::npos) {
            out += expansion.substr(pos);
            break;
        }
        out += expansion.substr(pos, open - pos);
        const std::size_t close = expansion.find("}}", open + 2);
        if (close == std::string_view::npos) {
            out += expansion.substr(open);
            break;
        }
        const std::string_view raw_name = expansion.substr(open + 2, close - open - 2);
        std::optional<std::string> value;
        if (resolver) {
            value = resolver(text::trim(raw_name));
        }
        if (value) {
            out += *value;
        } else {
            // With no resolver or no answer, the placeholder stays as written, inner spaces
            // included.
            out += "{{";
            out += raw_name;
            out += "}}";
        }
        // Continues behind the placeholder in the expansion, so braces inside a resolved value are
        // not resolved again.
        pos = close + 2;
    }
    return out;
}

// Points into the caller's snippet list, so it must not outlive the call that prepared it.
struct PreparedSnippet {
    std::vector<std::string> words;
    const Snippet* snippet;
};

// `i` must not exceed tokens.size(), or the subtraction wraps. `n` is passed separately because a
// command's word array may have unused places at its end. With n of 0 this is true at any
// position.
bool matches_at(const std::vector<std::string>& tokens, std::size_t i, const auto& words, std::size_t n) {
    if (n > tokens.size() - i) {
        return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (tokens[i + k] != words[k]) {
            return false;
        }
    }
    return true;
}

// Holds the output written so far and the modes that later words depend on. Edits such as "scratch
// that" work on this output, so they also reach text that came from a snippet. The resolver is
// kept by reference and must outlive the builder.
class Builder {
public:
    explicit Builder(const SnippetResolver& resolver) : resolver_(resolver) {}

    void apply(const VoiceCommandAction& action) {
        switch (action.type) {
            case Type::Newlines:
                trim_spaces_and_tabs(out_);
                out_.append(static_cast<std::size_t>(action.count), '\n');
                // Once a bullet list has begun, line breaks start a new item: "bullet list milk
                // new line eggs" gives "- milk", then "- eggs". No command ends the list.
                if (bullets_) {
                    out_ += "- ";
                }
                break;
            case Type::Punctuation:
                trim_spaces_and_tabs(out_);
                // Avoids doubled marks when the transcript already has one: "Hello. period" stays
                // "Hello.", and a spoken period after "really?" adds nothing.
                if (ends_with_any(out_, std::string_view(&action.mark, 1)) ||
                    (action.mark == '.' && ends_with_any(out_, ".!?"))) {
                    break;
                }
                out_.push_back(action.mark);
                break;
            case Type::ScratchThat:
                // Removes everything after the last finished sentence, line breaks included, or
                // the whole output when no sentence has ended.
                out_.erase(end_of_last_sentence(out_));
                trim_spaces_and_tabs(out_);
                break;
            case Type::CapThat:
                cap_last_word(out_);
                break;
            case Type::AllCaps:
                all_caps_ = action.on;
                break;
            case Type::BulletList:
                trim_spaces_and_tabs(out_);
                if (!out_.empty() && out_.back() != '\n') {
                    out_.push_back('\n');
                }
                out_ += "- ";
                bullets_ = true;
                break;
            case Type::ClipboardInstead:
                outcome_.clipboard_instead = true;
                break;
            case Type::CodeMode:
                outcome_.code_mode = true;
                break;
        }
    }

    void append_expansion(const Snippet& snippet) {
        const std::string expansion =
            snippet.is_dynamic ? resolve_placeholders(snippet.expansion, resolver_) : snippet.expansion;
        // Returning before the separator is added keeps an empty expansion from leaving an extra
        // space.
        if (expansion.empty()) {
            return;
        }
        // A space is added only when neither side brings whitespace. The expansion is inserted as
        // stored, even while all caps is on.
        if (!out_.empty() && !ends_with_white_space(out_) && !starts_with_white_space(expansion)) {
            out_.push_back(' ');
        }
        out_ += expansion;
    }

    void append_word(std::string_view word) {
        // Splitting has removed the original whitespace, so words are joined by one space. After a
        // line break or a "- " none is added.
        if (!out_.empty() && !ends_with_white_space(out_)) {
            out_.push_back(' ');
        }
        if (all_caps_) {
            out_ += text::to_upper(word);
        } else {
            out_ += word;
        }
    }

    // Moves the outcome out, so the builder is spent afterwards. Trailing whitespace goes, so a
    // "new line" spoken last leaves no break.
    VoiceCommandOutcome finish() && {
        outcome_.text = std::string(text::trim_end(out_));
        return std::move(outcome_);
    }

private:
    const SnippetResolver& resolver_;
    std::string out_;
    bool all_caps_ = false;
    bool bullets_ = false;
    VoiceCommandOutcome outcome_;
};

}  // namespace

std::vector<std::string> voice_command_tokens(const std::vector<std::string_view>& words) {
    std::vector<std::string> tokens;
    tokens.reserve(words.size());
    for (std::string_view w : words) {
        while (!w.empty() && is_ascii_punctuation(w.front())) {
            w.remove_prefix(1);
        }
        while (!w.empty() && is_ascii_punctuation(w.back())) {
            w.remove_suffix(1);
        }
        // A word of punctuation alone still gives an empty token: tokens and words must keep the
        // same indexes, as matching uses one and output the other.
        tokens.push_back(text::to_lower(w));
    }
    return tokens;
}

std::vector<std::string> snippet_trigger_words(std::string_view trigger) {
    std::vector<std::string> words;
    for (std::string_view piece : split_white_space(trigger)) {
        words.push_back(text::to_lower(piece));
    }
    return words;
}

// Walks the words once, and whatever matches consumes its words along with their punctuation: "new
// line." gives a line break and no point. Because commands come first, a snippet whose trigger is
// "period" never fires. Expansions go straight to the output and are not searched for commands.
VoiceCommandOutcome apply_voice_commands_with_snippets(std::string_view text,
                                                       const std::vector<Snippet>& snippets,
                                                       const SnippetResolver& resolver) {
    const std::vector<std::string_view> words = split_white_space(text);
    const std::vector<std::string> tokens = voice_command_tokens(words);

    std::vector<PreparedSnippet> prepared;
    prepared.reserve(snippets.size());
    for (const Snippet& s : snippets) {
        std::vector<std::string> trigger = snippet_trigger_words(s.trigger);
        // An empty trigger would match everywhere and consume no words, so the loop below would
        // never move on.
        if (!trigger.empty()) {
            prepared.push_back({std::move(trigger), &s});
        }
    }
    // Longer triggers come first, so "my address line" beats "my address". The sort is stable: of
    // two equal triggers, the one earlier in the caller's list wins.
    std::stable_sort(prepared.begin(), prepared.end(), [](const PreparedSnippet& a, const PreparedSnippet& b) {
        return a.words.size() > b.words.size();
    });

    Builder out(resolver);
    std::size_t i = 0;
    while (i < words.size()) {
        const auto command = std::find_if(VOICE_COMMANDS.begin(), VOICE_COMMANDS.end(), [&](const VoiceCommand& c) {
            return matches_at(tokens, i, c.words, c.word_count);
        });
        if (command != VOICE_COMMANDS.end()) {
            out.apply(command->action);
            i += command->word_count;
            continue;
        }
        const auto snippet = std::find_if(prepared.begin(), prepared.end(), [&](const PreparedSnippet& p) {
            return matches_at(tokens, i, p.words, p.words.size());
        });
        if (snippet != prepared.end()) {
            out.append_expansion(*snippet->snippet);
            i += snippet->words.size();
            continue;
        }
        out.append_word(words[i]);
        ++i;
    }
    return std::move(out).finish();
}

// ---- clock variables ----

LocalTime local_time_at(std::int64_t unix_seconds) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // Falls back to UTC when the local conversion fails; when both fail, the result is a default
    // LocalTime.
    if (localtime_r(&t, &tm) == nullptr && gmtime_r(&t, &tm) == nullptr) {
        return LocalTime{};
    }
    LocalTime out;
    // std::tm counts years from 1900 and months from 0. Its weekday starts at 0 for Sunday, which
    // is the order of kWeekdays below, so it is kept.
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.weekday = tm.tm_wday;
    return out;
}

LocalTime local_time_now() { return local_time_at(static_cast<std::int64_t>(std::time(nullptr))); }

namespace {

// Pads 7 to "07"; longer numbers are not cut.
std::string two_digits(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

}  // namespace

// Names must match exactly, case included. Year 7, month 3, day 5 gives "0007-03-05". A resolver
// that passes an empty answer on leaves the placeholder visible in the text.
std::optional<std::string> resolve_clock_variable(std::string_view name, const LocalTime& now) {
    static constexpr std::array<std::string_view, 7> kWeekdays = {
        "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
    };
    if (name == "date") {
        std::string year = std::to_string(now.year);
        while (year.size() < 4) {
            year.insert(year.begin(), '0');
        }
        return year + "-" + two_digits(now.month) + "-" + two_digits(now.day);
    }
    if (name == "time") {
        return two_digits(now.hour) + ":" + two_digits(now.minute);
    }
    if (name == "day") {
        // The weekday comes from the caller and is used as an array index, so values outside 0 to
        // 6 give no answer.
        if (now.weekday < 0 || now.weekday > 6) {
            return std::nullopt;
        }
        return std::string(kWeekdays[static_cast<std::size_t>(now.weekday)]);
    }
    return std::nullopt;
}

}  // namespace quorvel::commands
