// The running copy through GApplication's uniqueness: the first copy on an X
// display owns a name on the session bus made of the application's
// identifier and the display, and a later start on the same display
// activates it there (org.freedesktop.Application.Activate) and ends. A
// start on another display of the same user (a second login beside the
// first) is a copy of its own on the bus; it runs only when no other copy
// holds its data folder, and gives the display's name up before it says
// why it does not. Without a session bus GApplication runs every
// start on its own, and the data folder's lock alone keeps one copy per
// folder.
//
// The activation carries its time as a startup-notification id: the one the
// launcher gave the later start (DESKTOP_STARTUP_ID), else one made from the
// X server's time when the later start asks. The running copy shows its
// window with that time, so that a window manager that keeps windows from
// stealing the focus raises it instead of flagging it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/running_copy.hpp"

namespace quorvel::platform::gtk {

// The bus identifier of the copy for `display` (the DISPLAY value):
// `application_id` with one more element naming the display in one
// spelling (shell::normal_display_name with `host_name`, this machine's
// name): ":0", ":0.0", "unix:0" and "localhost:0" are one display. An empty
// display leaves the identifier as it is.
std::string running_copy_id(std::string_view application_id, std::string_view display,
                            std::string_view host_name = {});

class GioRunningCopy final : public RunningCopy {
public:
    // `application_id`: a valid GApplication identifier; `display`: the X
    // display this copy runs on. Creates nothing yet.
    GioRunningCopy(std::string application_id, std::string display);
    ~GioRunningCopy() override;
    GioRunningCopy(const GioRunningCopy&) = delete;
    GioRunningCopy& operator=(const GioRunningCopy&) = delete;

    Result<bool> claim() override;
    Status ask_to_show() override;
    void on_show_request(std::function<void()> show) override;
    // The data folder's lock: flock(2) on the file, which the kernel lets go
    // when the process ends; the display is the file's one line.
    Result<std::optional<std::string>> claim_data_folder(const std::filesystem::path& lock_file) override;
    // The display's name is released on the bus, and the objects that
    // answer activation are gone.
    void step_aside() override;
    // A message dialog on this copy's display. It goes by itself when the
    // data folder's holder has ended: its lock on the folder's lock file is
    // free (looked at once a second), or the name of the copy for the
    // display the holder recorded, once seen on this session bus, has no
    // owner any more.
    void tell_user(const std::string& headline, const std::string& detail) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::platform::gtk
