// A second program of the controls group for the process tests.
//   SystemControlsProbe claim DB GO   waits until the file GO exists, then claims commands of DB until none
//                                     is left, printing each claimed id on its own line, then "done".
//   SystemControlsProbe notified      observes the command notification, prints "ready", and prints
//                                     "notified" when one arrives (within 20 s), else "timeout".
//   SystemControlsProbe enqueue DB    enqueues a stopAudio command in DB (announced) and prints its id.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "Platform/Notify/DarwinNotifyCenter.h"
#include "Shared/AppCore/Sources/SystemControls/SystemAudioStore.h"

using namespace jorvale;

template <typename T>
T await(asio::io_context& io, asio::awaitable<T> work) {
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string command = argv[1];
    try {
        asio::io_context io;
        if (command == "claim" && argc == 4) {
            SystemAudioStore store(io.get_executor(), argv[2], false);
            while (!std::filesystem::exists(argv[3])) std::this_thread::sleep_for(std::chrono::microseconds(200));
            while (auto request = await(io, store.claimNext(true, false))) {
                std::printf("%s\n", request->id.uuidString().c_str());
            }
            std::printf("done\n");
            return 0;
        }
        if (command == "enqueue" && argc == 3) {
            SystemAudioStore store(io.get_executor(), argv[2], true);
            UUID id = await(io, store.enqueue(SystemAudioCommand::stopAudio(), UUID::random(), 60));
            std::printf("%s\n", id.uuidString().c_str());
            return 0;
        }
        if (command == "notified") {
            platform::DarwinNotificationObserver observer(SystemAudioStore::commandDidEnqueue);
            std::printf("ready\n");
            std::fflush(stdout);
            std::printf(observer.wait(std::chrono::seconds(20)) ? "notified\n" : "timeout\n");
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "SystemControlsProbe: %s\n", error.what());
        return 1;
    }
    return 2;
}
