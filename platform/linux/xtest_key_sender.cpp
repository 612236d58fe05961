#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/xtest_key_sender.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>
#include <tuple>
#include <vector>

namespace quorvel::platform {
namespace {

// The server's keyboard map as it stands now: key types, symbols and the
// modifier map, read afresh (Xlib's own copy is only brought up to date by
// the events this connection never reads).
class KeyboardMap {
public:
    explicit KeyboardMap(Display* display)
        : desc_(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd)) {}
    ~KeyboardMap() {
        if (desc_ != nullptr) {
            XkbFreeKeyboard(desc_, 0, True);
        }
    }
    KeyboardMap(const KeyboardMap&) = delete;
    KeyboardMap& operator=(const KeyboardMap&) = delete;

    bool ok() const { return desc_ != nullptr && desc_->map != nullptr; }

    // The symbol of the key's first level while `group` is active; NoSymbol
    // for a key without symbols.
    KeySym first_level(KeyCode code, int group) const {
        const int g = effective_group(code, group);
        return g < 0 ? NoSymbol : XkbKeySymEntry(desc_, code, 0, g);
    }

    // The key whose first level types `sym` while `group` is active; 0 when
    // none does.
    KeyCode key_typing(KeySym sym, int group) const {
        for (int code = desc_->min_key_code; code <= desc_->max_key_code; ++code) {
            if (first_level(static_cast<KeyCode>(code), group) == sym) {
                return static_cast<KeyCode>(code);
            }
        }
        return 0;
    }

    // A key code that no key uses: no symbol in any group and no modifier.
    // The highest such, as physical keys sit low; 0 when there is none.
    KeyCode spare() const {
        for (int code = desc_->max_key_code; code >= desc_->min_key_code; --code) {
            const auto k = static_cast<KeyCode>(code);
            if (desc_->map->modmap != nullptr && desc_->map->modmap[k] != 0) {
                continue;
            }
            const int count = XkbKeyNumSyms(desc_, k);
            const KeySym* syms = count > 0 ? XkbKeySymsPtr(desc_, k) : nullptr;
            bool used = false;
            for (int i = 0; i < count; ++i) {
                used = used || syms[i] != NoSymbol;
            }
            if (!used) {
                return k;
            }
        }
        return 0;
    }

private:
    // The group a key takes its symbols from while `group` is active: a key
    // with fewer groups wraps, clamps or redirects as its own setting says.
    int effective_group(KeyCode code, int group) const {
        const int groups = XkbKeyNumGroups(desc_, code);
        if (groups <= 0) {
            return -1;
        }
        if (group < groups) {
            return group;
        }
        const unsigned char info = XkbKeyGroupInfo(desc_, code);
        switch (XkbOutOfRangeGroupAction(info)) {
            case XkbClampIntoRange: return groups - 1;
            case XkbRedirectIntoRange: {
                const int target = XkbOutOfRangeGroupNumber(info);
                return target < groups ? target : 0;
            }
            default: return group % groups;
        }
    }

    XkbDescPtr desc_;
};

int active_group(Display* display) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
        return 0;
    }
    return state.group;
}

// At the end of the program, how long a chord sent a moment ago is given to
// be read before its spare is put back.
constexpr std::chrono::milliseconds kQuitReplyLimit{300};

bool is_down(const std::array<char, 32>& keys, unsigned code) {
    return (keys[code / 8] & (1 << (code % 8))) != 0;
}

// The X connection is gone (the server ended): the other end closed it.
bool connection_closed(Display* display) {
    char byte = 0;
    return recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

XTestKeySender::XTestKeySender(std::string display, std::chrono::milliseconds held_key_limit,
                               std::chrono::milliseconds read_limit)
    : display_name_(std::move(display)),
      held_key_limit_(held_key_limit),
      read_limit_(read_limit),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

XTestKeySender::~XTestKeySender() {
    {
        std::lock_guard<std::mutex> w(wake_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    answered_.notify_all();
    if (put_back_thread_.joinable()) {
        put_back_thread_.join();
    }
    Lock g(mutex_);
    if (display_ != nullptr) {
        while (!spares_.empty()) {
            put_back(spares_.size() - 1);
        }
    }
    x11::close_display(display_);
    if (stop_fd_ >= 0) {
        close(stop_fd_);
    }
}

void XTestKeySender::stop_waiting() {
    waits_stopped_.store(true);
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(stop_fd_, &one, sizeof one);
    }
}

Status XTestKeySender::connect() {
    if (display_ != nullptr) {
        return ok_status();
    }
    auto opened = x11::open_display(display_name_, "synthetic key events");
    if (!opened.ok()) {
        return opened.error();
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(opened.value(), &event_base, &error_base, &major, &minor)) {
        const std::string name = DisplayString(opened.value());
        x11::close_display(opened.value());
        return make_error("The X display \"" + name + "\" has no XTEST extension for synthetic key events");
    }
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(opened.value(), &opcode, &event_base, &error_base, &major, &minor)) {
        const std::string name = DisplayString(opened.value());
        x11::close_display(opened.value());
        return make_error("The X display \"" + name + "\" has no XKEYBOARD extension to read the keyboard layout");
    }
    // A connection that uses the keyboard extension hears of a new key map
    // through its events only.
    constexpr unsigned long kMapChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(opened.value(), XkbUseCoreKbd, kMapChanges, kMapChanges);
    display_ = opened.value();
    xkb_event_ = event_base;
    modifiers_.reset();
    return ok_status();
}

void XTestKeySender::take_events() {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify || event.type == xkb_event_) {
            modifiers_.reset();
        }
    }
}

const x11::ModifierMap& XTestKeySender::modifier_map() {
    if (!modifiers_ || !modifiers_->ok()) {
        modifiers_ = x11::ModifierMap::read(display_);
    }
    return *modifiers_;
}

bool XTestKeySender::wait_for_held_keys() {
    const x11::ModifierMap& map = modifier_map();
    const auto deadline = std::chrono::steady_clock::now() + held_key_limit_;
    for (;;) {
        std::array<char, 32> down{};
        XQueryKeymap(display_, down.data());
        bool held = false;
        for (unsigned code = 8; code < 256 && !held; ++code) {
            held = is_down(down, code) && map.modifiers_of(static_cast<unsigned char>(code)) == 0;
        }
        if (!held) {
            return true;
        }
        if (waits_stopped_.load() || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool XTestKeySender::wait_until_keys_up(std::chrono::milliseconds limit) {
    // Not the sender's connection: a send, the put-back of spares and the
    // end of the program never wait for this one.
    auto opened = x11::open_display(display_name_, "watching for keys let go");
    if (!opened.ok()) {
        return false;
    }
    Display* display = opened.value();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool up = false;
    for (;;) {
        std::array<char, 32> down{};
        XQueryKeymap(display, down.data());
        up = std::all_of(down.begin(), down.end(), [](char keys) { return keys == 0; });
        const auto now = std::chrono::steady_clock::now();
        if (up || now >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kKeysUpLook, deadline - now));
    }
    x11::close_display(display);
    return up;
}

void XTestKeySender::release_held_modifiers() {
    std::array<char, 32> down{};
    XQueryKeymap(display_, down.data());
    // Keys bound to a lock modifier (Caps Lock, Num Lock...) are left alone:
    // they are locks, not keys held down.
    for (const x11::ModifierMap::Key& key : modifier_map().keys()) {
        if (is_down(down, key.code) && modifier_map().is_held_modifier(key.code)) {
            XTestFakeKeyEvent(display_, key.code, False, CurrentTime);
        }
    }
}

bool XTestKeySender::focused_client_caught_up(std::chrono::milliseconds limit, bool stoppable) {
    const Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
    const Window root = DefaultRootWindow(display_);
    x11::ErrorTrap trap(display_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // The focus may sit on a window inside the client's top-level window.
    Window target = 0;
    for (Window w = focus; w != 0 && w != PointerRoot && w != root && target == 0;) {
        Atom* atoms = nullptr;
        int count = 0;
        if (XGetWMProtocols(display_, w, &atoms, &count) != 0) {
            for (int i = 0; i < count; ++i) {
                target = atoms[i] == ping ? w : target;
            }
            XFree(atoms);
        }
        Window parent = 0;
        Window root_return = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (XQueryTree(display_, w, &root_return, &parent, &children, &n) == 0) {
            break;
        }
        if (children != nullptr) {
            XFree(children);
        }
        w = parent;
    }
    if (target == 0 || trap.sync() != 0) {
        return false;
    }
    // The reply goes to the root window, where the window manager takes it;
    // it reaches this connection too while it listens there.
    XSelectInput(display_, root, SubstructureNotifyMask);
    const long serial = ++ping_serial_;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(ping);
    e.xclient.data.l[1] = serial;
    e.xclient.data.l[2] = static_cast<long>(target);
    XSendEvent(display_, target, False, NoEventMask, &e);
    XFlush(display_);
    bool answered = false;
    bool stopped = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!answered) {
        while (!answered && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify || event.type == xkb_event_) {
                modifiers_.reset();
            }
            answered = event.type == ClientMessage && event.xclient.message_type == protocols &&
                       static_cast<Atom>(event.xclient.data.l[0]) == ping && event.xclient.data.l[1] == serial &&
                       static_cast<Window>(event.xclient.data.l[2]) == target;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        stopped = stoppable && waits_stopped_.load();
        if (answered || stopped || left.count() <= 0) {
            break;
        }
        // The stop's descriptor stays readable once written: only a wait
        // that it ends looks at it.
        pollfd p[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        const nfds_t watched = stoppable && stop_fd_ >= 0 ? 2 : 1;
        poll(p, watched, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    XSelectInput(display_, root, NoEventMask);
    if (stopped && !answered) {
        // The end cut the wait short, maybe because the X server stopped
        // answering: no round trip. The request goes out with the next one.
        trap.end_without_sync();
    } else {
        trap.sync();
    }
    return answered;
}

void XTestKeySender::put_back(std::size_t index) {
    const Spare spare = spares_[index];
    spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(index));
    const auto code = static_cast<KeyCode>(spare.code);
    // Only when it still holds what was put there: a layout loaded since
    // has replaced the whole map.
    const KeyboardMap keyboard(display_);
    if (!keyboard.ok() || keyboard.first_level(code, 0) != spare.symbol) {
        return;
    }
    KeySym none[2] = {NoSymbol, NoSymbol};
    x11::ErrorTrap trap(display_);
    XChangeKeyboardMapping(display_, code, 2, none, 1);
    trap.sync();
}

void XTestKeySender::put_back_old_spares() {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = spares_.size(); i-- > 0;) {
        if (now - spares_[i].used >= read_limit_) {
            put_back(i);
        }
    }
}

void XTestKeySender::put_back_all_spares() {
    if (display_ == nullptr || spares_.empty() || connection_closed(display_)) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool recent = std::any_of(spares_.begin(), spares_.end(),
                                    [&](const Spare& s) { return now - s.used < read_limit_; });
    if (recent) {
        (void)focused_client_caught_up(std::min(read_limit_, kQuitReplyLimit), false);
    }
    while (!spares_.empty()) {
        put_back(spares_.size() - 1);
    }
}

void XTestKeySender::start_put_back_thread() {
    if (!put_back_thread_.joinable()) {
        put_back_thread_ = std::thread([this] { run_put_back_thread(); });
    }
}

void XTestKeySender::run_put_back_thread() {
    using Clock = std::chrono::steady_clock;
    constexpr Clock::time_point kNone = Clock::time_point::max();
    Clock::time_point due = kNone;  // when the next spare is to be put back
    for (;;) {
        std::uint64_t asked = 0;
        bool all = false;  // put_back_spares() asked for every spare
        {
            std::unique_lock<std::mutex> w(wake_mutex_);
            // Whatever came while the thread looked at the spares is still
            // here: a send sets spare_left_ after it changed them.
            const auto woken = [this] { return stopping_ || spare_left_ || put_backs_asked_ != put_backs_answered_; };
            if (due == kNone) {
                wake_.wait(w, woken);
            } else {
                wake_.wait_until(w, due, woken);
            }
            if (stopping_) {
                return;
            }
            spare_left_ = false;
            asked = put_backs_asked_;
            all = asked != put_backs_answered_;
        }
        due = kNone;
        {
            Lock g(mutex_);
            if (all) {
                put_back_all_spares();
            } else if (display_ != nullptr) {
                put_back_old_spares();
            }
            for (const Spare& spare : spares_) {
                due = std::min(due, spare.used + read_limit_);
            }
        }
        if (all) {
            {
                std::lock_guard<std::mutex> w(wake_mutex_);
                put_backs_answered_ = asked;
            }
            answered_.notify_all();
        }
    }
}

void XTestKeySender::put_back_spares() {
    const std::thread::id self = std::this_thread::get_id();
    // The put back needs mutex_, which a send under way on this thread holds.
    if (sending_.load() == self) {
        return;
    }
    std::unique_lock<std::mutex> w(wake_mutex_);
    // No thread: no spare was ever mapped. On the thread itself: it holds
    // mutex_ (its X connection lost in the middle of a put back).
    if (stopping_ || !put_back_thread_.joinable() || put_back_thread_.get_id() == self) {
        return;
    }
    const std::uint64_t mine = ++put_backs_asked_;
    wake_.notify_all();
    answered_.wait_for(w, kPutBackLimit, [&] { return stopping_ || put_backs_answered_ >= mine; });
}

Result<ChordSent> XTestKeySender::send(const KeyChord& chord) {
    Lock g(mutex_);
    // A send that begins once the end has stopped the waits may come after
    // the end's put-back of the spares.
    const bool after_the_stop = waits_stopped_.load();
    sending_.store(std::this_thread::get_id());
    struct NotSending {
        std::atomic<std::thread::id>& id;
        ~NotSending() { id.store(std::thread::id()); }
    } not_sending{sending_};
    if (auto connected = connect(); !connected.ok()) {
        return connected.error();
    }
    const char name[2] = {chord.key, '\0'};
    const KeySym symbol = XStringToKeysym(name);
    if (symbol == NoSymbol) {
        return make_error("\"" + std::string(name) + "\" is not a key of a keyboard");
    }

    // Every change of the key map made so far has its event here.
    XSync(display_, False);
    take_events();
    put_back_old_spares();

    x11::ErrorTrap trap(display_);
    if (!wait_for_held_keys()) {
        return ChordSent::keys_held;
    }
    release_held_modifiers();

    // Read after the wait: the keys held may have switched the layout.
    const int group = active_group(display_);
    KeyCode key = 0;
    Spare* spare = nullptr;
    {
        const KeyboardMap keyboard(display_);
        if (!keyboard.ok()) {
            return make_error("Could not read the keyboard layout of the X display");
        }
        key = keyboard.key_typing(symbol, group);
        for (Spare& s : spares_) {
            if (key != 0 && s.code == key) {
                spare = &s;  // the letter's own spare, still mapped
            }
        }
        if (key == 0) {
            const KeyCode free_code = keyboard.spare();
            if (free_code == 0) {
                return make_error("No key of the current keyboard layout types \"" + std::string(name) +
                                  "\", and no spare key code is free to type it");
            }
            KeySym syms[2] = {symbol, symbol};
            trap.reset();
            XChangeKeyboardMapping(display_, free_code, 2, syms, 1);
            if (trap.sync() != 0) {
                return make_error("No key of the current keyboard layout types \"" + std::string(name) +
                                  "\", and the X server refused a spare key code for it");
            }
            spares_.push_back(Spare{free_code, symbol, {}});
            spare = &spares_.back();
            key = free_code;
            std::lock_guard<std::mutex> w(wake_mutex_);
            start_put_back_thread();
        }
    }
    std::vector<KeyCode> modifiers;
    for (auto [wanted, row, what] : {std::tuple{chord.control, ControlMapIndex, "Control"},
                                     std::tuple{chord.shift, ShiftMapIndex, "Shift"}}) {
        if (!wanted) {
            continue;
        }
        const KeyCode m = modifier_map().first_key(row);
        if (m == 0) {
            return make_error(std::string("No key of the current keyboard layout is ") + what);
        }
        modifiers.push_back(m);
    }

    trap.reset();
    for (KeyCode m : modifiers) {
        XTestFakeKeyEvent(display_, m, True, CurrentTime);
    }
    XTestFakeKeyEvent(display_, key, True, CurrentTime);
    const bool down_failed = trap.sync() != 0;
    // Whatever happened, nothing is left pressed.
    trap.reset();
    XTestFakeKeyEvent(display_, key, False, CurrentTime);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
        XTestFakeKeyEvent(display_, *m, False, CurrentTime);
    }
    const bool up_failed = trap.sync() != 0;
    if (spare != nullptr) {
        spare->used = std::chrono::steady_clock::now();
        const unsigned code = spare->code;
        // After the stop: the short wait of the end's put-back, which is not
        // cut, and the spare is put back whatever the client did, as no
        // put-back may come after this one. Before it: the whole wait, which
        // the stop cuts short, leaving the spare to the end's put-back (it
        // needs this send's lock, so it comes after).
        const bool answered = after_the_stop ? focused_client_caught_up(std::min(read_limit_, kQuitReplyLimit), false)
                                             : focused_client_caught_up(kReplyLimit, true);
        if (answered || after_the_stop) {
            for (std::size_t i = 0; i < spares_.size(); ++i) {
                if (spares_[i].code == code) {
                    put_back(i);
                    break;
                }
            }
        } else {
            if (waits_stopped_.load()) {
                // Cut short by the end, maybe as the X server stopped
                // answering: no round trip on the way out either.
                trap.end_without_sync();
            }
            // Put back later, by the thread of its own.
            {
                std::lock_guard<std::mutex> w(wake_mutex_);
                spare_left_ = true;
            }
            wake_.notify_all();
        }
    }
    if (down_failed) {
        return make_error("Failed to send the key event (down)");
    }
    if (up_failed) {
        return make_error("Failed to send the key event (up)");
    }
    return ChordSent::typed;
}

}  // namespace quorvel::platform
