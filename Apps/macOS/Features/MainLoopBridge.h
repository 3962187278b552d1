#pragma once
// Runs the process's main executor (the default io_context of MainExecutor) inside the Qt event loop.
//
// 1. Made on the GUI thread after the QApplication; from then on every handler posted to the main executor
//    runs on the GUI thread, between Qt events. Timers, coroutines and Tasks of the main executor work as
//    in the tools, which run the io_context themselves.
// 2. The io_context is polled every `period` (2 ms by default) and whenever pump() is called; handlers
//    that post further handlers run in the same poll.
// 3. Destroying the bridge stops the polling; the io_context is left as it is.

#include <chrono>

#include <QObject>
#include <QTimer>

namespace jorvale::app {

class MainLoopBridge : public QObject {
public:
    explicit MainLoopBridge(std::chrono::milliseconds period = std::chrono::milliseconds(2), QObject* parent = nullptr);
    // Runs every ready handler now.
    static void pump();

private:
    QTimer timer_;
};

} // namespace jorvale::app
