/*
 * Converts between shortcut text, Linux input-event codes and the label people read, using two
 * constant tables of key and modifier names. Parsing cuts the text at each "+" and tries a part
 * first as a modifier, then as a key, stopping at the first error. Labels are built on the parser:
 * they take its key and modifier bits and put a readable character in place of the position name.
 * In the other direction, an event code is looked up to give a key name, and that name with
 * modifier bits gives text that parses again.
 */
#include "shell/accelerator.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::shell {
namespace {

struct KeyName {
    std::string_view name;
    int evdev;
};

// Names are matched exactly, case included. An entry whose name begins with "Key" or "Digit" also
// joins layout_key_names, and shortcut_label strips that prefix, so a new name with such a start
// changes both. A code of 0 may repeat; the other codes must stay distinct for key_name_for_evdev
// to find each name.
constexpr std::array kKeys = std::to_array<KeyName>({
    {"KeyA", KEY_A}, {"KeyB", KEY_B}, {"KeyC", KEY_C}, {"KeyD", KEY_D}, {"KeyE", KEY_E},
    {"KeyF", KEY_F}, {"KeyG", KEY_G}, {"KeyH", KEY_H}, {"KeyI", KEY_I}, {"KeyJ", KEY_J},
    {"KeyK", KEY_K}, {"KeyL", KEY_L}, {"KeyM", KEY_M}, {"KeyN", KEY_N}, {"KeyO", KEY_O},
    {"KeyP", KEY_P}, {"KeyQ", KEY_Q}, {"KeyR", KEY_R}, {"KeyS", KEY_S}, {"KeyT", KEY_T},
    {"KeyU", KEY_U}, {"KeyV", KEY_V}, {"KeyW", KEY_W}, {"KeyX", KEY_X}, {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"Digit0", KEY_0}, {"Digit1", KEY_1}, {"Digit2", KEY_2}, {"Digit3", KEY_3}, {"Digit4", KEY_4},
    {"Digit5", KEY_5}, {"Digit6", KEY_6}, {"Digit7", KEY_7}, {"Digit8", KEY_8}, {"Digit9", KEY_9},
    {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1}, {"Numpad2", KEY_KP2}, {"Numpad3", KEY_KP3},
    {"Numpad4", KEY_KP4}, {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6}, {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9},
    {"NumpadAdd", KEY_KPPLUS}, {"NumpadSubtract", KEY_KPMINUS}, {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadDivide", KEY_KPSLASH}, {"NumpadDecimal", KEY_KPDOT}, {"NumpadEnter", KEY_KPENTER},
    {"NumpadEqual", KEY_KPEQUAL}, {"NumpadComma", KEY_KPCOMMA},
    {"NumpadParenLeft", KEY_KPLEFTPAREN}, {"NumpadParenRight", KEY_KPRIGHTPAREN},
    // Keys some keyboards report that Linux has no key code for: they parse,
    // and registering them fails.
    {"NumpadBackspace", 0}, {"NumpadClear", 0}, {"NumpadClearEntry", 0}, {"NumpadHash", 0},
    {"NumpadMemoryAdd", 0}, {"NumpadMemoryClear", 0}, {"NumpadMemoryRecall", 0}, {"NumpadMemoryStore", 0},
    {"NumpadMemorySubtract", 0}, {"NumpadStar", 0},
    {"Space", KEY_SPACE}, {"Enter", KEY_ENTER}, {"Tab", KEY_TAB}, {"Escape", KEY_ESC},
    {"Backspace", KEY_BACKSPACE}, {"Delete", KEY_DELETE}, {"Insert", KEY_INSERT},
    {"Home", KEY_HOME}, {"End", KEY_END}, {"PageUp", KEY_PAGEUP}, {"PageDown", KEY_PAGEDOWN},
    {"ArrowUp", KEY_UP}, {"ArrowDown", KEY_DOWN}, {"ArrowLeft", KEY_LEFT}, {"ArrowRight", KEY_RIGHT},
    {"Backquote", KEY_GRAVE}, {"Minus", KEY_MINUS}, {"Equal", KEY_EQUAL},
    {"BracketLeft", KEY_LEFTBRACE}, {"BracketRight", KEY_RIGHTBRACE}, {"Backslash", KEY_BACKSLASH},
    {"Semicolon", KEY_SEMICOLON}, {"Quote", KEY_APOSTROPHE}, {"Comma", KEY_COMMA},
    {"Period", KEY_DOT}, {"Slash", KEY_SLASH}, {"IntlBackslash", KEY_102ND},
    {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4}, {"F5", KEY_F5},
    {"F6", KEY_F6}, {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10},
    {"F11", KEY_F11}, {"F12", KEY_F12}, {"F13", KEY_F13}, {"F14", KEY_F14}, {"F15", KEY_F15},
    {"F16", KEY_F16}, {"F17", KEY_F17}, {"F18", KEY_F18}, {"F19", KEY_F19}, {"F20", KEY_F20},
    {"F21", KEY_F21}, {"F22", KEY_F22}, {"F23", KEY_F23}, {"F24", KEY_F24},
});

struct ModifierName {
    std::string_view name;  // lower case
    unsigned bit;
};

// Names here must be lower case, because modifier_bit lowers only the text it is given.
// "cmdorctrl" means Ctrl, while "cmd" alone means Super.
constexpr std::array kModifiers = std::to_array<ModifierName>({
    {"cmdorctrl", kModCtrl},
    {"commandorcontrol", kModCtrl},
    {"ctrl", kModCtrl},
    {"control", kModCtrl},
    {"shift", kModShift},
    {"alt", kModAlt},
    {"option", kModAlt},
    {"super", kModSuper},
    {"meta", kModSuper},
    {"cmd", kModSuper},
    {"command", kModSuper},
});

std::string lower(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for bytes of non-ASCII text.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "SHIFT" is lowered to "shift" and gives kModShift. No value means only that the part is not a
// modifier, so the parser goes on to try it as a key.
std::optional<unsigned> modifier_bit(std::string_view token) {
    const std::string l = lower(token);
    for (const ModifierName& m : kModifiers) {
        if (m.name == l) {
            return m.bit;
        }
    }
    return std::nullopt;
}

// Unlike modifiers, keys keep their case: "KeyA" is found and "keya" is not. A result holding 0 is
// a known key without a code, which differs from no value, an unknown name.
std::optional<int> key_code(std::string_view token) {
    for (const KeyName& k : kKeys) {
        if (k.name == token) {
            return k.evdev;
        }
    }
    return std::nullopt;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
    if (text.empty()) {
        return make_error("The shortcut is empty");
    }
    // The parts are views into `text`, so they hold only as long as the caller's string; the key
    // is copied before it is returned.
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) {
            break;
        }
        // For "Ctrl+KeyA" the "+" is at 4, so the next part starts at 5. After a trailing "+" the
        // start equals the text's length, which substr accepts, giving an empty part that the loop
        // below refuses.
        start = plus + 1;
    }

    Accelerator out;
    for (std::string_view token : tokens) {
        if (token.empty()) {
            return make_error("The shortcut " + quoted(text) + " has an empty part");
        }
        if (auto bit = modifier_bit(token)) {
            if (!out.key.empty()) {
                return make_error("The modifier " + quoted(token) + " must come before the key in " + quoted(text));
            }
            // Bits are combined with OR, so naming a modifier twice is accepted:
            // "Ctrl+Control+KeyA" sets kModCtrl once.
            out.modifiers |= *bit;
            continue;
        }
        auto code = key_code(token);
        if (!code) {
            return make_error("Unknown key " + quoted(token) + " in the shortcut " + quoted(text));
        }
        // A non-empty out.key doubles as the mark that a key was seen, which works because empty
        // parts were refused above. An unknown second key is reported as unknown, since the lookup
        // comes first.
        if (!out.key.empty()) {
            return make_error("The shortcut " + quoted(text) + " has more than one key: " + quoted(out.key) +
                              " and " + quoted(token));
        }
        out.key = std::string(token);
        // May be 0 here; parsing still succeeds, so a caller that needs a code must check for it.
        out.evdev = *code;
    }
    if (out.key.empty()) {
        return make_error("The shortcut " + quoted(text) + " has no key");
    }
    return out;
}

const std::vector<std::string_view>& layout_key_names() {
    // Built once, on the first call, and safely so when threads race for it. The views point at
    // string literals, so they stay valid for the whole run.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const KeyName& k : kKeys) {
            // Numpad digits are left out, as their names start with "Numpad".
            if (k.name.starts_with("Key") || k.name.starts_with("Digit")) {
                out.push_back(k.name);
            }
        }
        for (std::string_view name : {"Backquote", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash",
                                      "Semicolon", "Quote", "Comma", "Period", "Slash", "IntlBackslash"}) {
            out.push_back(name);
        }
        return out;
    }();
    return names;
}

std::optional<std::string_view> key_name_for_evdev(int evdev) {
    // Without this check 0 would match the first table entry that has no code, "NumpadBackspace".
    if (evdev <= 0) {
        return std::nullopt;
    }
    for (const KeyName& k : kKeys) {
        if (k.evdev == evdev) {
            return k.name;
        }
    }
    return std::nullopt;
}

// Modifiers 5 (kModCtrl | kModAlt) with "KeyJ" give "CmdOrCtrl+Alt+KeyJ". The key is appended
// unchecked, and bits outside the four are dropped.
std::string accelerator_text(unsigned modifiers, std::string_view key) {
    std::string out;
    for (const auto& [bit, name] : {std::pair{kModCtrl, "CmdOrCtrl"}, std::pair{kModShift, "Shift"},
                                    std::pair{kModAlt, "Alt"}, std::pair{kModSuper, "Super"}}) {
        if ((modifiers & bit) != 0) {
            out += name;
            out += '+';
        }
    }
    return out + std::string(key);
}

std::string shortcut_label(std::string_view accelerator, const KeyLabels& labels) {
    // Must come before parsing: the key table has no "CapsLock", so the name would otherwise be
    // shown unchanged.
    if (accelerator == "CapsLock") {
        return "Caps Lock";
    }
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) {
        return std::string(accelerator);
    }
    // "IntlBackslash" has no entry, so without a layout label it is shown by its position name.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kUsCharacters = {{
        {"Backquote", "`"}, {"Minus", "-"}, {"Equal", "="}, {"BracketLeft", "["}, {"BracketRight", "]"},
        {"Backslash", "\\"}, {"Semicolon", ";"}, {"Quote", "'"}, {"Comma", ","}, {"Period", "."}, {"Slash", "/"},
    }};
    std::string key = parsed->key;
    // The layout's label wins; an empty one counts as missing and falls through to the US
    // character.
    if (auto shown = labels.find(key); shown != labels.end() && !shown->second.empty()) {
        key = shown->second;
    } else if (auto us = std::find_if(kUsCharacters.begin(), kUsCharacters.end(),
                                      [&](const auto& entry) { return entry.first == key; });
               us != kUsCharacters.end()) {
        key = std::string(us->second);
    } else {
        // "KeyK" becomes "K", "Digit5" becomes "5" and "ArrowUp" becomes "Up"; "Space" and "F5"
        // stay whole.
        for (std::string_view prefix : {"Key", "Digit", "Arrow"}) {
            if (key.starts_with(prefix) && key.size() > prefix.size()) {
                key = key.substr(prefix.size());
                break;
            }
        }
    }
    std::string out;
    // Ctrl is written "Ctrl" here, not "CmdOrCtrl". The result is for display only: a label such
    // as "Ctrl+;" does not parse back.
    for (const auto& [bit, name] : {std::pair{kModCtrl, "Ctrl"}, std::pair{kModShift, "Shift"},
                                    std::pair{kModAlt, "Alt"}, std::pair{kModSuper, "Super"}}) {
        if ((parsed->modifiers & bit) != 0) {
            out += name;
            out += '+';
        }
    }
    return out + key;
}

}  // namespace quorvel::shell
