#pragma once
// ServicePublisher over the Avahi client library.
//
// The client runs on Avahi's own threaded poll. Without a reachable daemon the advertisement is kept and a
// warning is logged; it is published as soon as a daemon appears. A name taken by another host is replaced
// by Avahi's alternative name.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Network/ServicePublisher.h"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;

namespace jorvale::platform {

class AvahiServicePublisher final : public ServicePublisher {
public:
    AvahiServicePublisher();
    ~AvahiServicePublisher() override;
    AvahiServicePublisher(const AvahiServicePublisher&) = delete;
    AvahiServicePublisher& operator=(const AvahiServicePublisher&) = delete;

    void advertise(const ServiceAdvertisement& service, std::uint16_t port) override;
    void withdraw() override;

    // Whether the daemon has confirmed the current advertisement (for tests and diagnostics).
    bool isEstablished() const;

private:
    static void clientCallback(AvahiClient* client, int state, void* self);
    static void groupCallback(AvahiEntryGroup* group, int state, void* self);
    void publishLocked(bool txtOnly);
    void resetGroupLocked();

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    bool running_ = false;       // the client is connected to a daemon
    bool registered_ = false;    // the group holds our service
    bool established_ = false;
    bool warned_ = false;
    std::optional<ServiceAdvertisement> service_;
    std::string publishedName_;
    std::uint16_t port_ = 0;
};

} // namespace jorvale::platform
