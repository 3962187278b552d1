#pragma once
// Runs the process's main executor on the GUI thread, inside the Qt event loop, without polling.
//
// 1. Made on the GUI thread after the QApplication. It installs a main executor (MainExecutor::install) whose
//    handlers are queued for the GUI thread: the first handler of a burst posts one queued call into the Qt
//    event loop, which runs the handlers that were queued when it began.
// 2. Timers and descriptors of the main executor are served by an io_context of the bridge's, which it runs
//    on a thread of its own ("jorvale-main-io"); their completions come back through the main executor, so
//    every handler still runs on the GUI thread, between Qt events. While nothing is due, neither thread wakes.
// 3. pump() runs every handler that is ready now: the bridge's queue, or the io_context's when no bridge was
//    made (tests that drive the default io_context themselves).
// 4. Destroying the bridge stops the io thread and gives the main executor back to the default io_context
//    (MainExecutor::ioContext(), which the bridge never runs); handlers queued for the GUI thread after that
//    are kept and never run.

#include <memory>
#include <thread>

#include <QObject>

namespace jorvale::app {

class MainLoopBridge : public QObject {
public:
    explicit MainLoopBridge(QObject* parent = nullptr);
    ~MainLoopBridge() override;

    MainLoopBridge(const MainLoopBridge&) = delete;
    MainLoopBridge& operator=(const MainLoopBridge&) = delete;

    // Runs every ready handler now.
    static void pump();

private:
    struct IOThread;
    std::unique_ptr<IOThread> io_;
};

} // namespace jorvale::app
