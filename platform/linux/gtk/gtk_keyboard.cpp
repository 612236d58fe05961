/*
 * Answers questions about the keyboard from the X server and GDK's keymap. `GdkKeyboardLayout`
 * translates key positions into labels and compares them with the last ones on each keymap signal,
 * so its callback runs for real changes. Apart from that, an event filter notes in file-wide
 * variables whether the latest focus loss came from a grab and which keys were held;
 * `take_focus_grab` reads and clears that note. The cached modifier map serves both the held keys
 * and `unexpressible_modifier`.
 */
#include "platform/linux/gtk/gtk_keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <array>
#include <utility>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_modifier_map.hpp"
#include "shell/accelerator.hpp"

namespace quorvel::platform::gtk {
namespace {

// Null when GDK has no display or runs on another backend such as Wayland, where the X11 calls in
// this file would be invalid.
Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return nullptr;
    }
    return gdk_x11_display_get_xdisplay(display);
}

// Dead keys type their accent with the next key; the label shows the accent.
std::optional<gunichar> dead_key_character(guint keyval) {
    static constexpr std::array<std::pair<guint, gunichar>, 8> kDead = {{
        {GDK_KEY_dead_grave, U'`'},
        {GDK_KEY_dead_acute, U'\u00B4'},
        {GDK_KEY_dead_circumflex, U'^'},
        {GDK_KEY_dead_tilde, U'~'},
        {GDK_KEY_dead_diaeresis, U'\u00A8'},
        {GDK_KEY_dead_cedilla, U'\u00B8'},
        {GDK_KEY_dead_abovering, U'\u02DA'},
        {GDK_KEY_dead_caron, U'\u02C7'},
    }};
    for (const auto& [dead, shown] : kDead) {
        if (dead == keyval) {
            return shown;
        }
    }
    return std::nullopt;
}

// Gives the label for a key symbol, in upper case: the symbol for "j" becomes "J". Symbols that
// stand for no character and are no listed dead key have no label.
std::optional<std::string> label_of(guint keyval) {
    gunichar c = gdk_keyval_to_unicode(keyval);
    if (c == 0) {
        auto dead = dead_key_character(keyval);
        if (!dead) {
            return std::nullopt;
        }
        c = *dead;
    }
    // Spaces and control characters would make an invisible label.
    if (!g_unichar_isgraph(c)) {
        return std::nullopt;
    }
    c = g_unichar_toupper(c);
    // GLib writes at most six bytes and no terminating NUL, so the string is built from the
    // returned length.
    std::array<gchar, 8> utf8{};
    const gint length = g_unichar_to_utf8(c, utf8.data());
    return std::string(utf8.data(), static_cast<std::size_t>(length));
}

// Set by `note_focus_out` and cleared by `take_focus_grab`; `grab_combination` has a meaning only
// while this is true.
bool focus_out_by_grab = false;
std::string grab_combination;

// The modifier map of the main loop's connection: read at first use and
// again after GDK has told of a change of the key map.
std::optional<x11::ModifierMap> g_modifier_map;

void forget_modifier_map(GdkKeymap*, gpointer) { g_modifier_map.reset(); }

// Returns the cached map, or null when it could not be read; a failed read is tried again on the
// next call. The pointer is good until the map is read anew or dropped by a keymap signal.
const x11::ModifierMap* modifier_map(Display* display) {
    static bool watching = false;
    if (!watching) {
        if (GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default()); keymap != nullptr) {
            g_signal_connect(keymap, "keys-changed", G_CALLBACK(forget_modifier_map), nullptr);
            watching = true;
        }
    }
    // Until the change signal is connected, nothing would tell that a cached map is outdated, so
    // it is read afresh each time.
    if (!g_modifier_map || !g_modifier_map->ok() || !watching) {
        g_modifier_map = x11::ModifierMap::read(display);
    }
    return g_modifier_map->ok() ? &*g_modifier_map : nullptr;
}

// The keys held now: the modifiers by the modifier map, the one other key
// by its position. Empty when no single other key is down.
std::string keys_held(Display* display) {
    // One bit for each of the 256 possible key codes.
    std::array<char, 32> keys{};
    XQueryKeymap(display, keys.data());
    const x11::ModifierMap* map = modifier_map(display);
    if (map == nullptr) {
        return "";
    }
    unsigned modifiers = 0;
    std::optional<std::string_view> key;
    int others = 0;
    // X key codes start at 8. Code 38, for example, is bit 6 of byte 4, and its evdev code is 30.
    for (int code = 8; code < 256; ++code) {
        if ((keys[static_cast<std::size_t>(code / 8)] & (1 << (code % 8))) == 0) {
            continue;
        }
        const unsigned bound = map->modifiers_of(static_cast<unsigned char>(code));
        // A key counts as one modifier, the first that matches in this order. A key bound to
        // something else, such as a lock, is neither a modifier nor the other key.
        if ((bound & ControlMask) != 0) {
            modifiers |= shell::kModCtrl;
        } else if ((bound & ShiftMask) != 0) {
            modifiers |= shell::kModShift;
        } else if ((bound & Mod1Mask) != 0) {
            modifiers |= shell::kModAlt;
        } else if ((bound & Mod4Mask) != 0) {
            modifiers |= shell::kModSuper;
        } else if (bound == 0) {
            ++others;
            key = shell::key_name_for_evdev(code - 8);
        }
    }
    // With two ordinary keys down it is unclear which one completed the combination, and a key
    // without a name cannot be written as text.
    if (others != 1 || !key) {
        return "";
    }
    return shell::accelerator_text(modifiers, *key);
}

// Reads the keys while the focus event is being handled, as they may be released soon after. The
// old text is cleared first, so a failed read leaves an empty one and not the previous
// combination.
void note_focus_out(int mode) {
    focus_out_by_grab = mode == NotifyGrab;
    grab_combination.clear();
    if (focus_out_by_grab) {
        if (Display* display = x_display()) {
            grab_combination = keys_held(display);
        }
    }
}

// GDK hears of focus changes as core events, or as input-extension events
// when it uses that extension; both carry the mode (XINotifyGrab equals
// NotifyGrab).
GdkFilterReturn focus_filter(GdkXEvent* raw, GdkEvent*, gpointer) {
    auto* event = static_cast<XEvent*>(raw);
    if (event->type == FocusOut) {
        note_focus_out(event->xfocus.mode);
    } else if (event->type == GenericEvent && event->xcookie.evtype == XI_FocusOut) {
        const int opcode = x11::input_extension_opcode(x_display());
        // Event type numbers are unique just within one extension, so the opcode has to match
        // before the data is read as a focus event.
        if (opcode != 0 && event->xcookie.extension == opcode && event->xcookie.data != nullptr) {
            note_focus_out(static_cast<const XIFocusOutEvent*>(event->xcookie.data)->mode);
        }
    }
    // The filter only observes; GDK goes on to process the event as usual.
    return GDK_FILTER_CONTINUE;
}

}  // namespace

GdkKeyboardLayout::GdkKeyboardLayout() = default;

GdkKeyboardLayout::~GdkKeyboardLayout() {
    // The keymap belongs to GDK and can outlive this object, while the handlers hold a bare
    // `this`.
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    for (unsigned long handler : {keys_handler_, state_handler_}) {
        if (handler != 0 && keymap != nullptr) {
            g_signal_handler_disconnect(keymap, handler);
        }
    }
}

Result<std::map<std::string, std::string>> GdkKeyboardLayout::key_labels(const std::vector<std::string>& positions) {
    Display* display = x_display();
    GdkKeymap* keymap = display != nullptr ? gdk_keymap_get_for_display(gdk_display_get_default()) : nullptr;
    if (keymap == nullptr) {
        return make_error("The keyboard layout cannot be read without an X display");
    }
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
        return make_error("The X server did not tell the active keyboard layout");
    }
    std::map<std::string, std::string> out;
    for (const std::string& position : positions) {
        // A position that cannot be parsed or has no key code is left out of the result; it does
        // not fail the whole request.
        auto parsed = shell::parse_accelerator(position);
        if (!parsed || parsed->evdev == 0) {
            continue;
        }
        // The inverse of the step in `keys_held`: evdev code 30 is X key code 38.
        const guint keycode = static_cast<guint>(parsed->evdev + 8);
        // No modifiers are passed to the translation, so the label shows what the key types
        // without Shift.
        guint keyval = 0;
        // The group the server uses now; a key with fewer groups falls back
        // to its first, as the server does.
        if (!gdk_keymap_translate_keyboard_state(keymap, keycode, static_cast<GdkModifierType>(0), state.group,
                                                 &keyval, nullptr, nullptr, nullptr) &&
            !gdk_keymap_translate_keyboard_state(keymap, keycode, static_cast<GdkModifierType>(0), 0, &keyval,
                                                 nullptr, nullptr, nullptr)) {
            continue;
        }
        if (auto label = label_of(keyval)) {
            out[position] = *label;
        }
    }
    return out;
}

// A second call replaces the positions and the callback but keeps the handlers already connected.
// The current labels are stored first, so that the first signal is compared with them and does not
// report labels that never changed.
void GdkKeyboardLayout::watch(std::vector<std::string> positions, std::function<void()> changed) {
    watched_ = std::move(positions);
    changed_ = std::move(changed);
    if (auto now = key_labels(watched_)) {
        last_ = std::move(now).value();
    }
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    if (keymap == nullptr || keys_handler_ != 0) {
        return;
    }
    keys_handler_ = g_signal_connect(keymap, "keys-changed", G_CALLBACK(&GdkKeyboardLayout::on_keymap_signal), this);
    // This signal also comes for things like Caps Lock; the comparison in `keymap_changed` filters
    // those out.
    state_handler_ = g_signal_connect(keymap, "state-changed", G_CALLBACK(&GdkKeyboardLayout::on_keymap_signal), this);
}

void GdkKeyboardLayout::on_keymap_signal(void*, void* self) { static_cast<GdkKeyboardLayout*>(self)->keymap_changed(); }

void GdkKeyboardLayout::keymap_changed() {
    auto now = key_labels(watched_);
    // A failed read keeps the last known labels and stays silent.
    if (!now || *now == last_) {
        return;
    }
    // Stored before the callback, so a signal that arrives during it is compared with the new
    // labels.
    last_ = std::move(now).value();
    if (changed_) {
        changed_();
    }
}

void watch_focus_grabs() {
    static bool installed = false;
    if (!installed) {
        installed = true;
        // A null window makes the filter see the events of all windows, including ones created
        // later.
        gdk_window_add_filter(nullptr, focus_filter, nullptr);
    }
}

std::string unexpressible_modifier(unsigned state) {
    // Shift, Ctrl and Caps Lock have bits of their own; with no other modifier bit set, the map
    // need not be consulted.
    if ((state & (Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask)) == 0) {
        return "";
    }
    Display* display = x_display();
    const x11::ModifierMap* map = display != nullptr ? modifier_map(display) : nullptr;
    return map != nullptr ? map->unexpressible_modifier(state) : "";
}

std::optional<std::string> take_focus_grab() {
    if (!focus_out_by_grab) {
        return std::nullopt;
    }
    focus_out_by_grab = false;
    return std::exchange(grab_combination, std::string());
}

}  // namespace quorvel::platform::gtk
