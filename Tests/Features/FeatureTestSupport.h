/*
 * Builds the dependencies that a feature test hands to a reducer or a Store. The lambdas made by
 * port() append to the vectors of the runtime, which the test reads after runUntilIdle. Both ways
 * of executing a command end in perform, which first waits for held kinds and then throws a
 * scripted failure. The lambdas hold the runtime's address, so it must stay in place and outlive
 * the dependencies and the stores using them.
 */
#pragma once
// A scripted runtime port for the feature tests: it records commands, operations, peer checks and traces,
// hands out snapshot streams the test feeds, and can hold a command until the test releases it.

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "Platform/Foundation/AsyncStream.h"
#include "Shared/AppCore/Sources/Application/AudioRuntimePort.h"
#include "Shared/AppCore/Sources/Features/RuntimeDependencies.h"

namespace jorvale::features::testing {

// Polls until no handler is ready, without waiting for timers. A context that has run out of work
// counts as stopped and would poll nothing, hence the restart before the loop; the one after it
// leaves the context usable for the next caller.
inline void runUntilIdle(asio::io_context& io) {
    io.restart();
    while (io.poll() > 0) {
    }
    io.restart();
}

struct ScriptedRuntime {
    std::vector<AudioCommand> executed;     // through execute (no operation id)
    std::vector<AudioOperation> operations; // through executeOperation
    std::vector<std::pair<std::string, bool>> checks;
    std::vector<StateTraceRecord> records;
    // A command of this kind throws this error.
    std::map<AudioCommand::Kind, std::exception_ptr> failures;
    // Commands of these kinds wait until release() is called.
    std::vector<AudioCommand::Kind> held;
    std::vector<RuntimeSnapshotStream::Continuation> subscribers;
    // One entry for each wait not yet released, oldest first.
    std::deque<platform::AsyncStream<int>::Continuation> gates;

    AudioRuntimePort port() {
        auto snapshots = [this] {
            auto [stream, continuation] = RuntimeSnapshotStream::make(1);
            subscribers.push_back(continuation);
            return std::move(stream);
        };
        auto execute = [this](AudioCommand command) -> asio::awaitable<void> {
            // Recorded before perform, so a held or failing command is listed too.
            executed.push_back(command);
            co_await perform(command);
        };
        AudioRuntimePort::ExecuteOperation executeOperation = [this](AudioOperation operation) -> asio::awaitable<void> {
            operations.push_back(operation);
            co_await perform(operation.command);
        };
        auto trace = [this](StateTraceRecord record) { records.push_back(std::move(record)); };
        auto check = [this](std::string id, bool manual) -> asio::awaitable<void> {
            checks.emplace_back(std::move(id), manual);
            co_return;
        };
        return AudioRuntimePort(snapshots, execute, true, executeOperation, trace, check);
    }

    asio::awaitable<void> perform(AudioCommand command) {
        // A kind listed twice in held waits twice and needs two releases.
        for (auto kind : held) {
            if (kind == command.kind()) {
                auto [gate, continuation] = platform::AsyncStream<int>::make();
                gates.push_back(continuation);
                co_await gate.next();
            }
        }
        // Looked up after the gate, so a test can hold a command, set its failure and then release
        // it into that failure.
        if (auto it = failures.find(command.kind()); it != failures.end()) std::rethrow_exception(it->second);
    }

    void release() {
        // A release with nothing waiting is not saved up for a later command.
        if (gates.empty()) return;
        gates.front().yield(1);
        gates.pop_front();
    }

    void publish(const RuntimeSnapshot& snapshot) {
        for (auto& subscriber : subscribers) subscriber.yield(snapshot);
    }
    void finishSnapshots() {
        for (auto& subscriber : subscribers) subscriber.finish();
    }

    std::vector<std::string> events(const std::string& machine) const {
        std::vector<std::string> names;
        for (const auto& r : records) {
            if (r.machine == machine) names.push_back(r.event);
        }
        return names;
    }
    std::vector<std::string> operationNames() const {
        std::vector<std::string> names;
        for (const auto& o : operations) names.push_back(o.command.traceName());
        return names;
    }
};

// Dependencies of the test context with the scripted runtime and a counting UUID source.
inline DependencyValues testDependencies(ScriptedRuntime& runtime) {
    DependencyValues values(DependencyContext::test);
    values.set<RuntimeKey>(runtime.port());
    // Shared by copies of the source, so they continue one sequence. Another call of
    // testDependencies starts again at 1.
    auto counter = std::make_shared<int>(0);
    values.set<UUIDKey>([counter] {
        ++*counter;
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", *counter);
        return *UUID::parse(text);
    });
    return values;
}

// Gives the id that the n-th draw from testDependencies yields: testUUID(2) equals the second one.
// n must not be negative, since a minus sign would spoil the last group.
inline UUID testUUID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::parse(text);
}

} // namespace jorvale::features::testing
