#include "platform/linux/x11_connection.hpp"

#include "platform/linux/x11_modifier_map.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::platform::x11 {
namespace {

thread_local ErrorTrap* t_trap = nullptr;

std::mutex g_mutex;
std::vector<Display*> g_ours;                // guarded by g_mutex
XErrorHandler g_previous = nullptr;          // set once
std::once_flag g_install_once;
std::vector<std::pair<Display*, int>> g_input_opcodes;  // guarded by g_mutex

bool is_ours(Display* display) {
    std::lock_guard<std::mutex> g(g_mutex);
    return std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end();
}

}  // namespace

// Xlib's error handler is one for the whole process, shared with GDK: errors
// on other connections go on to the handler that was there before.
int handle_error(Display* display, XErrorEvent* event) {
    for (ErrorTrap* trap = t_trap; trap != nullptr; trap = trap->outer_) {
        if (trap->display_ == display) {
            if (trap->code_ == 0) {
                trap->code_ = event->error_code;
            }
            return 0;
        }
    }
    if (is_ours(display)) {
        return 0;
    }
    return g_previous != nullptr ? g_previous(display, event) : 0;
}

Result<Display*> open_display(const std::string& name, std::string_view purpose) {
    std::call_once(g_install_once, [] { g_previous = XSetErrorHandler(handle_error); });
    const char* wanted = name.empty() ? nullptr : name.c_str();
    Display* display = XOpenDisplay(wanted);
    if (display == nullptr) {
        return make_error("Could not open the X display \"" + std::string(XDisplayName(wanted)) + "\" for " +
                          std::string(purpose));
    }
    std::lock_guard<std::mutex> g(g_mutex);
    g_ours.push_back(display);
    return display;
}

void close_display(Display* display) {
    if (display == nullptr) {
        return;
    }
    XCloseDisplay(display);
    std::lock_guard<std::mutex> g(g_mutex);
    g_ours.erase(std::remove(g_ours.begin(), g_ours.end(), display), g_ours.end());
    std::erase_if(g_input_opcodes, [display](const auto& known) { return known.first == display; });
}

int input_extension_opcode(Display* display) {
    if (display == nullptr) {
        return 0;
    }
    const auto known_opcode = [display]() -> std::optional<int> {
        for (const auto& [known, opcode] : g_input_opcodes) {
            if (known == display) {
                return opcode;
            }
        }
        return std::nullopt;
    };
    {
        std::lock_guard<std::mutex> g(g_mutex);
        if (const std::optional<int> known = known_opcode()) {
            return *known;
        }
    }
    // Asked without the lock: an error of an earlier request that arrives
    // with the reply goes to handle_error on this thread, which takes it.
    int opcode = 0;
    int event = 0;
    int error = 0;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error) == False) {
        opcode = 0;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    if (const std::optional<int> known = known_opcode()) {
        return *known;  // another thread asked meanwhile
    }
    g_input_opcodes.emplace_back(display, opcode);
    return opcode;
}

unsigned lock_modifiers(Display* display) { return ModifierMap::read(display).lock_modifiers(); }

std::vector<unsigned> lock_combinations(unsigned locks) {
    std::vector<unsigned> out{0};
    for (unsigned sub = locks; sub != 0; sub = (sub - 1) & locks) {
        out.push_back(sub);
    }
    return out;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(t_trap) { t_trap = this; }

ErrorTrap::~ErrorTrap() {
    // Errors of requests still in flight must land in this trap, not in the
    // dropped-error path or an outer trap.
    if (synced_at_end_) {
        XSync(display_, False);
    }
    t_trap = outer_;
}

int ErrorTrap::sync() {
    XSync(display_, False);
    return code_;
}

}  // namespace quorvel::platform::x11
