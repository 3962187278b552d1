#include "Apps/macOS/Features/MainLoopBridge.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "Platform/Foundation/MainExecutor.h"

namespace jorvale::app {

MainLoopBridge::MainLoopBridge(std::chrono::milliseconds period, QObject* parent) : QObject(parent) {
    timer_.setInterval(static_cast<int>(period.count()));
    QObject::connect(&timer_, &QTimer::timeout, this, [] { pump(); });
    timer_.start();
}

void MainLoopBridge::pump() {
    asio::io_context& io = platform::MainExecutor::ioContext();
    io.restart();
    io.poll();
}

} // namespace jorvale::app
