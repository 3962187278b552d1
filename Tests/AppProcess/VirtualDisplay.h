#pragma once
// An X display of a test's own (Xvfb) and a user's hands on it: the test sees the top-level windows other
// programs show there and gives them real input through the server's XTest extension (the keys and clicks
// arrive as a keyboard's would, to whichever window has the focus or lies under the pointer).
//
// 1. The constructor starts Xvfb on a display number it picks itself (-displayfd) and connects to it;
//    ready() is false when either failed. The server ends with the object, or with this process.
// 2. windows(): the viewable top-level windows, top of the stacking order last, with their titles, whether
//    they bypass the window manager (menus, popups) and whether they asked for no frame.
// 3. focus() gives a window the input focus and returns once the server reports it there.
// 4. press() holds the keys down in order and lets them go in reverse (a chord such as Ctrl+Q); the server
//    has taken them when it returns.
// 5. close() asks a window to close as a window manager does (WM_DELETE_WINDOW).
// 6. Used from one thread.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace jorvale::testing {

class VirtualDisplay {
public:
    // Key symbols the tests press (X11 keysym values).
    static constexpr std::uint32_t kControl = 0xffe3;
    static constexpr std::uint32_t kShift = 0xffe1;
    static constexpr std::uint32_t kTab = 0xff09;
    static constexpr std::uint32_t kReturn = 0xff0d;
    static constexpr std::uint32_t kUp = 0xff52;
    static constexpr std::uint32_t kSpace = 0x0020;
    static constexpr std::uint32_t kQ = 0x0071;

    struct Window {
        std::uint32_t id = 0;
        std::string title;
        bool overrideRedirect = false;
        bool frameless = false;
        int width = 0;
        int height = 0;
    };

    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool ready() const { return connection_ != nullptr; }
    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }

    std::vector<Window> windows() const;
    std::uint32_t focused() const;
    bool focus(std::uint32_t window);
    bool press(const std::vector<std::uint32_t>& keysyms);
    bool close(std::uint32_t window);

private:
    std::uint8_t keycode(std::uint32_t keysym) const;
    std::uint32_t atom(const char* name) const;
    bool sync() const;

    pid_t server_ = -1;
    std::string name_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
};

} // namespace jorvale::testing
