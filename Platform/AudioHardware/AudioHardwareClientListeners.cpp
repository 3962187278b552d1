// The audio hardware client's property listeners: registering and removing them, matching the
// server's change notifications to them, and the client's own notification thread for listeners given
// no executor. Threads: add/removePropertyListener run on the caller's thread; handleNotification on
// the connection's reader thread; enqueueNotification there or on the supervisor's (after a recovery);
// notificationLoop on the notification thread.

#include "Platform/AudioHardware/AudioHardwareClient.h"

#include <algorithm>

#include <asio/post.hpp>

#include "Platform/AudioHardware/AudioHardwareClientValues.h"

using namespace jorvale::platform::audioserver;

namespace jorvale::platform {

using audioclient::addressMatches;
using audioclient::sameAddress;

// The listener does not run inside this call, as asio::post only queues it. It takes notifyMutex_
// and not mutex_, so handleNotification can call it with mutex_ held.
void AudioHardwareClient::enqueueNotification(std::function<void()> task,
                                              const std::optional<asio::any_io_executor>& queue) {
    if (queue) {
        asio::post(*queue, std::move(task));
        return;
    }
    {
        std::lock_guard nlock(notifyMutex_);
        notifyQueue_.push_back(std::move(task));
    }
    // Notifying after the unlock loses no wake, because the loop tests the queue under
    // notifyMutex_ before it sleeps.
    notifyWake_.notify_one();
}

void AudioHardwareClient::handleNotification(MessageReader& reader) {
    AudioObjectID object = reader.u32();
    std::uint32_t count = reader.u32();
    // The count comes off the socket, so it is bounded before it drives the loop.
    if (!reader.ok() || count > 4096) {
        return;
    }
    std::vector<AudioObjectPropertyAddress> changed;
    for (std::uint32_t i = 0; i < count; ++i) {
        changed.push_back(reader.address());
    }
    // Checked again after the loop: a message cut short is dropped whole instead of reporting a
    // partly read list.
    if (!reader.ok()) {
        return;
    }
    std::lock_guard lock(mutex_);
    for (const auto& r : registrations_) {
        if (r.object != object) {
            continue;
        }
        std::vector<AudioObjectPropertyAddress> matched;
        for (const auto& a : changed) {
            if (addressMatches(r.address, a)) {
                matched.push_back(a);
            }
        }
        if (matched.empty()) {
            continue;
        }
        // Each registration gets one call with all its matching addresses: if 2 of 3 changed
        // addresses match, the listener sees a count of 2. `alive` is tested when the task runs,
        // since the listener may be removed while the task waits. The flag is shared, so it
        // outlives the erased registration.
        enqueueNotification(
            [listener = r.listener, alive = r.alive, object, matched = std::move(matched)] {
                if (alive->load(std::memory_order_acquire)) {
                    (*listener)(object, static_cast<std::uint32_t>(matched.size()), matched.data());
                }
            },
            r.queue);
    }
}

void AudioHardwareClient::notificationLoop() {
    std::unique_lock lock(notifyMutex_);
    for (;;) {
        notifyWake_.wait(lock, [&] { return notifyExit_ || !notifyQueue_.empty(); });
        // An empty queue after the wait means exit was asked for. Tasks still queued at that point
        // run first.
        if (notifyQueue_.empty()) {
            return;
        }
        auto task = std::move(notifyQueue_.front());
        notifyQueue_.pop_front();
        // Unlocked while the listener runs, so that other threads, or the listener itself, can
        // queue more notifications meanwhile.
        lock.unlock();
        task();
        lock.lock();
    }
}

OSStatus AudioHardwareClient::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                  std::optional<asio::any_io_executor> queue,
                                                  AudioObjectPropertyListenerRef listener) {
    if (address == nullptr || listener == nullptr || !*listener) {
        return kAudioHardwareIllegalOperationError;
    }
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // The comparison is exact: a wildcard registration and a specific one are two properties
        // to the server, even where they overlap.
        first = std::none_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
            return r.object == object && sameAddress(r.address, *address);
        });
    }
    // The request is made without mutex_, which handleNotification needs on the reader thread. If
    // the server refuses, nothing is registered.
    if (first) {
        MessageWriter m(MessageType::addListener, 0);
        m.u32(object).address(*address);
        OSStatus status = call(m).status;
        if (status != 0) {
            return status;
        }
    }
    std::lock_guard lock(mutex_);
    // Adding the same listener twice makes two registrations, each with its own `alive` flag, and
    // each removal takes away one of them.
    registrations_.push_back(Registration{object, *address, std::move(queue), std::move(listener),
                                          std::make_shared<std::atomic<bool>>(true)});
    return 0;
}

OSStatus AudioHardwareClient::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                     const AudioObjectPropertyListenerRef& listener) {
    if (address == nullptr || listener == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        // The listener is found by comparing references, so the caller passes the one it
        // registered.
        auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
            return r.object == object && sameAddress(r.address, *address) && r.listener == listener;
        });
        if (it == registrations_.end()) {
            return kAudioHardwareIllegalOperationError;
        }
        // Cleared before the erase so that tasks already queued for this registration do nothing.
        // A listener call already under way is not waited for.
        it->alive->store(false, std::memory_order_release);
        registrations_.erase(it);
        // Counted after the erase, so the registration just removed does not keep the server's
        // listener in place.
        last = std::none_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
            return r.object == object && sameAddress(r.address, *address);
        });
    }
    if (last) {
        MessageWriter m(MessageType::removeListener, 0);
        m.u32(object).address(*address);
        (void)call(m); // the local registration is gone either way
    }
    return 0;
}

} // namespace jorvale::platform
