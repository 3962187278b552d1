/*
 * Runs a private Xvfb server and acts on it as an ordinary X client that can list windows, move
 * the focus, type keys and ask a window to close. The constructor sets connection_ last, once the
 * server has reported its number and the test extension has answered, so a null connection_ marks
 * a display that cannot be used. The window, focus and key calls then return empty, zero or false,
 * while atom, sync and keycode expect a live connection from their caller. Requests are queued, so
 * each action ends in a round trip before it reports its result.
 */
#include "Tests/AppProcess/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "Tests/Support/ChildProcess.h"

namespace jorvale::testing {
namespace {

template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// XCB hands out replies allocated with malloc, which the caller must free. A null reply, meaning
// the request failed, can be wrapped too, since the deleter does not run on null.
template <typename Reply>
Owned<Reply> own(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

// The display number Xvfb writes once it accepts clients ("12\n"); empty when it ended or took too long.
std::string readDisplayNumber(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string number;
    for (;;) {
        // One deadline covers the whole number. An interrupted or timed-out poll loops back here
        // and waits only for what is left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char byte = 0;
        // End of file lands here as well: the server exited before it wrote the newline.
        if (::read(fd, &byte, 1) != 1) return {};
        if (byte == '\n') return number;
        number.push_back(byte);
    }
}

std::string propertyText(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    // The length counts 32-bit units, so text beyond 4096 bytes is cut off.
    auto reply = own(xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1024), nullptr));
    if (!reply || reply->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

} // namespace

VirtualDisplay::VirtualDisplay() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int ready[2];
    // Only the read end is closed on exec; Xvfb must inherit the write end to report its number.
    if (::pipe(ready) != 0) return;
    ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    // Xvfb on the first free display number it finds; that number comes back on the pipe.
    const auto server = spawnTiedProcess({"/usr/bin/Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0",
                                          "1280x800x24", "-nolisten", "tcp"});
    ::close(ready[1]);
    // With this process's write end closed, an Xvfb that dies early shows up as end of file
    // instead of using up the 30 seconds.
    if (server) server_ = *server;
    const std::string number = server_ > 0 ? readDisplayNumber(ready[0], std::chrono::seconds(30)) : std::string();
    ::close(ready[0]);
    // From here on server_ stays set on every early return, so the destructor still ends the
    // server.
    if (number.empty()) return;
    name_ = ":" + number;
    xcb_connection_t* c = xcb_connect(name_.c_str(), nullptr);
    // xcb_connect returns an object even on failure, and it has to be disconnected all the same.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    auto version = own(xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
    if (!version) {
        xcb_disconnect(c);
        return;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    connection_ = c;
}

VirtualDisplay::~VirtualDisplay() {
    if (connection_) xcb_disconnect(connection_);
    if (server_ <= 0) return;
    ::kill(server_, SIGTERM);
    // Up to 500 waits of 10 ms, about 5 seconds, for a normal exit before SIGKILL.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(server_, nullptr, WNOHANG) == server_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
}

std::uint32_t VirtualDisplay::atom(const char* name) const {
    // The 0 creates a missing atom, so a name no client has used yet still gets a valid id.
    auto reply = own(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

bool VirtualDisplay::sync() const {
    // A round trip: every request sent before it has been carried out by the server.
    auto reply = own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return reply != nullptr;
}

std::vector<VirtualDisplay::Window> VirtualDisplay::windows() const {
    std::vector<Window> found;
    if (!connection_) return found;
    xcb_connection_t* c = connection_;
    auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, root_), nullptr));
    if (!tree) return found;
    const xcb_atom_t netName = atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    const xcb_atom_t motif = atom("_MOTIF_WM_HINTS");
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const xcb_window_t id = children[i];
        auto attributes = own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
        // A window can vanish between the tree query and this one; its reply is then null and it
        // is skipped, as are unmapped windows.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
        if (!geometry) continue;
        Window window;
        window.id = id;
        window.overrideRedirect = attributes->override_redirect != 0;
        window.width = geometry->width;
        window.height = geometry->height;
        window.title = propertyText(c, id, netName, utf8);
        if (window.title.empty()) window.title = propertyText(c, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        // Motif hints: flags, functions, decorations, ...; decorations asked for and none wanted.
        auto hints = own(xcb_get_property_reply(c, xcb_get_property(c, 0, id, motif, motif, 0, 5), nullptr));
        if (hints && hints->format == 32 && xcb_get_property_value_length(hints.get()) >= 12) {
            const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(hints.get()));
            // Hints starting 2, 0, 0 give a frameless window and 2, 0, 1 a framed one; with flag 2
            // unset the third value does not count.
            window.frameless = (values[0] & 2u) != 0 && values[2] == 0;
        }
        found.push_back(std::move(window));
    }
    return found;
}

std::uint32_t VirtualDisplay::focused() const {
    if (!connection_) return 0;
    auto reply = own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return reply ? reply->focus : 0;
}

bool VirtualDisplay::focus(std::uint32_t window) {
    if (!connection_) return false;
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    // The request itself reports no error here, so reading the focus back shows whether it took
    // effect.
    return focused() == window;
}

std::uint8_t VirtualDisplay::keycode(std::uint32_t keysym) const {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto mapping = own(xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    if (!mapping) return 0;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perCode = mapping->keysyms_per_keycode;
    // The first column: the key's own symbol, without a modifier.
    for (int code = 0; code < count; ++code) {
        // Each keycode owns a row of perCode symbols: with 7 per code and a minimum of 8, index 30
        // reads symbols[210] and yields keycode 38.
        if (symbols[code * perCode] == keysym) return static_cast<std::uint8_t>(setup->min_keycode + code);
    }
    return 0;
}

bool VirtualDisplay::press(const std::vector<std::uint32_t>& keysyms) {
    if (!connection_) return false;
    std::vector<std::uint8_t> codes;
    for (std::uint32_t keysym : keysyms) {
        // All keysyms are resolved before the first press, so an unknown one cannot leave a
        // modifier held down.
        const std::uint8_t code = keycode(keysym);
        if (code == 0) return false;
        codes.push_back(code);
    }
    for (std::uint8_t code : codes) {
        xcb_test_fake_input(connection_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    // Released in reverse, so for Ctrl+Q the Q goes up while Control is still held.
    for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
        xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    return sync();
}

bool VirtualDisplay::close(std::uint32_t window) {
    if (!connection_) return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the message goes to the client that created the window. True means
    // only that the server handled the request; the application closes the window in its own time.
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    return sync();
}

} // namespace jorvale::testing
