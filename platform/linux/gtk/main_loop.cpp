#include "platform/linux/gtk/main_loop.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace quorvel::platform::gtk {
namespace {

gboolean run_posted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    try {
        (*work)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[quorvel] main-loop task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[quorvel] main-loop task failed\n");
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    // Same priority for every post: the sources run in the order they were added.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, heap, free_posted);
}

}  // namespace quorvel::platform::gtk
