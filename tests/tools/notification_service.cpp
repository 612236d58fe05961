// A stand-in for the desktop's notification service: owns
// org.freedesktop.Notifications on the session bus, answers GetCapabilities
// (with "body-markup" when started with --markup), GetServerInformation and
// CloseNotification, and writes each Notify call to standard output as one
// line: "notify <hex summary> <hex body>" (two hex digits a byte). It writes
// "ready" once it owns the name, and "lost" (then ends) when it cannot.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Parsed in main and registered in on_bus, this XML makes GDBus reject unknown methods and wrong
// argument types before on_call runs. Notify's inputs count from 0, so on_call's children 3 and 4
// are its third and fourth "s" arguments; keep both places in step.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

bool g_markup = false;
// Starts at 1 because the notification specification rules out 0 as an id.
guint32 g_next_id = 1;
// Global so that on_bus and on_lost can end the loop; main creates it before asking for the name.
GMainLoop* g_loop = nullptr;

// Hex keeps spaces and line breaks in the text from splitting the report line. An empty string
// gives an empty field.
std::string hex(const char* text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside digits. As
        // unsigned it is 195: 195 >> 4 is 12 and 195 & 15 is 3, giving "c3".
        const auto byte = static_cast<unsigned char>(*p);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "GetCapabilities") == 0) {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&caps, "s", "body");
        if (g_markup) {
            g_variant_builder_add(&caps, "s", "body-markup");
        }
        // g_variant_new consumes the builder, so it needs no separate end or clear.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (std::strcmp(method, "Notify") == 0) {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        // "&s" borrows the string from params, so neither pointer is freed, and both are used
        // before the reply gives up the invocation.
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        std::printf("notify %s %s\n", hex(summary).c_str(), hex(body).c_str());
        // Flushed before the reply, so the line is out by the time the caller has its id.
        std::fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_next_id++));
    } else if (std::strcmp(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "quorvel", "1", "1.2"));
    } else {
        // CloseNotification lands here; a null value sends the empty reply its declaration calls
        // for.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

// Runs before the name is requested, so the object already answers when on_name prints "ready".
void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* info = static_cast<GDBusNodeInfo*>(data);
    GError* error = nullptr;
    if (g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &kVtable,
                                          nullptr, nullptr, &error) == 0) {
        std::fprintf(stderr, "notification_service: %s\n", error->message);
        g_error_free(error);
        g_main_loop_quit(g_loop);
    }
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

// Also called when the bus connection cannot be made.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
    std::printf("lost\n");
    std::fflush(stdout);
    g_main_loop_quit(g_loop);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        g_markup = g_markup || std::strcmp(argv[i], "--markup") == 0;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    g_loop = g_main_loop_new(nullptr, FALSE);
    // DO_NOT_QUEUE makes a name that is already taken end in on_lost instead of a silent wait for
    // its owner to leave.
    const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                                       G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus, on_name, on_lost, info, nullptr);
    g_main_loop_run(g_loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(g_loop);
    g_dbus_node_info_unref(info);
    // The loop ends only through a failed registration or on_lost, so the exit status is 1.
    return 1;
}
