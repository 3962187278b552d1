/*
 * Advertises one service through Avahi and keeps the wanted advertisement apart from what the
 * daemon currently holds. Public calls store the request under the poll lock and try to publish
 * it; client callbacks publish the stored request when the daemon is running, and group callbacks
 * record confirmation or pick another name after a collision. Methods ending in Locked expect the
 * lock to be held, or the loop not to have started.
 */
#include "Platform/Network/AvahiServicePublisher.h"

#include "Platform/Foundation/Log.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace jorvale::platform {

namespace {

const Log& log() {
    static const Log instance("com.jorvale.network", "ServiceDiscovery");
    return instance;
}

// Values go in with their length, so they may contain zero bytes. An empty record gives a null
// list; the caller frees the result.
AvahiStringList* makeTXT(const std::map<std::string, std::string>& record) {
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : record) {
        list = avahi_string_list_add_pair_arbitrary(list, key.c_str(), reinterpret_cast<const std::uint8_t*>(value.data()),
                                                    value.size());
    }
    return list;
}

// Avahi's threaded poll lock is not re-entrant and its callbacks already hold it.
class PollLock {
public:
    // With needed false the guard does nothing, for code that already runs under the lock.
    PollLock(AvahiThreadedPoll* poll, bool needed) : poll_(needed ? poll : nullptr) {
        if (poll_) avahi_threaded_poll_lock(poll_);
    }
    ~PollLock() {
        if (poll_) avahi_threaded_poll_unlock(poll_);
    }

private:
    AvahiThreadedPoll* poll_;
};

} // namespace

AvahiServicePublisher::AvahiServicePublisher() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
        log().error("DNS-SD unavailable: cannot create the Avahi event loop; the service is not advertised");
        return;
    }
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one instead of failing, so a daemon started later
    // still gets the advertisement.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               [](AvahiClient* c, AvahiClientState s, void* self) { clientCallback(c, s, self); }, this,
                               &error);
    // The loop has not been started at this point, so no callback thread exists, and later
    // advertise() and withdraw() calls return at once.
    if (client_ == nullptr) {
        log().error(std::string("No DNS-SD daemon is running; connections are accepted but the service is not advertised (") +
                    avahi_strerror(error) + ")");
        return;
    }
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_CONNECTING) {
        warned_ = true;
        log().error("No DNS-SD daemon is running; connections are accepted but the service is not advertised");
    }
    // Started last: until here the constructor can touch the members without the lock.
    avahi_threaded_poll_start(poll_);
}

AvahiServicePublisher::~AvahiServicePublisher() {
    // Stopping waits for the poll thread to end, so no callback can use this object while it is
    // torn down. The client goes before the poll because its watches and timers belong to that
    // poll.
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);  // frees the group too
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
}

bool AvahiServicePublisher::isEstablished() const {
    if (poll_ == nullptr) return false;
    // Callbacks write the flag on the poll thread. Taking the lock here means this must not be
    // called from such a callback.
    PollLock lock(poll_, true);
    return established_;
}

void AvahiServicePublisher::clientCallback(AvahiClient* client, int state, void* raw) {
    auto* self = static_cast<AvahiServicePublisher*>(raw);
    self->client_ = client;  // the callback can run inside avahi_client_new, before it returned
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        self->running_ = true;
        // service_ survives the loss of a daemon, so an advertisement requested before this state
        // is published now.
        self->publishLocked(false);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is settling its host name, on which the registered entries depend; they are
        // dropped, and the next S_RUNNING adds them again.
        self->resetGroupLocked();
        break;
    case AVAHI_CLIENT_CONNECTING:
        self->running_ = false;
        self->resetGroupLocked();
        break;
    case AVAHI_CLIENT_FAILURE:
        self->running_ = false;
        self->resetGroupLocked();
        log().error(std::string("DNS-SD daemon lost: ") + avahi_strerror(avahi_client_errno(client)) +
                    "; connections are still accepted");
        break;
    default: break;
    }
}

void AvahiServicePublisher::groupCallback(AvahiEntryGroup*, int state, void* raw) {
    auto* self = static_cast<AvahiServicePublisher*>(raw);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        self->established_ = true;
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        // "Printer" becomes "Printer #2", for example. Only publishedName_ changes; service_->name
        // keeps the requested name, so that advertise() can still recognise the same service.
        // Avahi allocates the string, hence avahi_free().
        char* alternative = avahi_alternative_service_name(self->publishedName_.c_str());
        self->publishedName_ = alternative;
        avahi_free(alternative);
        log().notice("DNS-SD name taken; advertising as \"" + self->publishedName_ + "\"");
        self->resetGroupLocked();
        self->publishLocked(false);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        log().error("DNS-SD advertisement failed; connections are still accepted");
    }
}

// Empties the group but keeps the object for the next registration.
void AvahiServicePublisher::resetGroupLocked() {
    if (group_ != nullptr) avahi_entry_group_reset(group_);
    registered_ = false;
    established_ = false;
}

void AvahiServicePublisher::publishLocked(bool txtOnly) {
    // Called early or after withdraw() this does nothing; S_RUNNING calls it again.
    if (!running_ || client_ == nullptr || !service_) return;
    if (group_ == nullptr) {
        group_ = avahi_entry_group_new(
            client_, [](AvahiEntryGroup* g, AvahiEntryGroupState s, void* self) { groupCallback(g, s, self); }, this);
        if (group_ == nullptr) {
            log().error(std::string("DNS-SD group: ") + avahi_strerror(avahi_client_errno(client_)));
            return;
        }
    }
    AvahiStringList* txt = makeTXT(service_->txtRecord);
    const char* domain = service_->domain ? service_->domain->c_str() : nullptr;
    int result = 0;
    // Changing just the TXT record leaves the entry in place, so established_ stays as it was. If
    // the service never got registered, the full path below is taken even for a TXT change.
    if (txtOnly && registered_) {
        result = avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                             publishedName_.c_str(), service_->type.c_str(), domain, txt);
    } else {
        // A full registration starts from an empty group, and the entry is announced only by the
        // commit. registered_ means that the commit was accepted; established_ follows later, from
        // the group callback.
        avahi_entry_group_reset(group_);
        registered_ = false;
        established_ = false;
        result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                      publishedName_.c_str(), service_->type.c_str(), domain, nullptr,
                                                      port_, txt);
        if (result == AVAHI_OK) result = avahi_entry_group_commit(group_);
        if (result == AVAHI_OK) registered_ = true;
    }
    // Avahi's calls leave the list with the caller, so it is freed on success and on failure.
    avahi_string_list_free(txt);
    if (result != AVAHI_OK) log().error(std::string("DNS-SD publish: ") + avahi_strerror(result));
}

void AvahiServicePublisher::advertise(const ServiceAdvertisement& service, std::uint16_t port) {
    if (poll_ == nullptr || client_ == nullptr) return;
    PollLock lock(poll_, true);
    // Compares with the previous request, not with publishedName_. After a collision renamed
    // "Printer" to "Printer #2", a new TXT record for "Printer" therefore keeps "Printer #2",
    // while a new port starts over with "Printer".
    bool txtOnly = service_ && service_->name == service.name && service_->type == service.type &&
                   service_->domain == service.domain && port_ == port;
    if (!txtOnly) publishedName_ = service.name;
    service_ = service;
    port_ = port;
    publishLocked(txtOnly);
}

void AvahiServicePublisher::withdraw() {
    if (poll_ == nullptr || client_ == nullptr) return;
    PollLock lock(poll_, true);
    // With service_ empty, a daemon that comes back publishes nothing, and the next advertise()
    // registers in full.
    service_.reset();
    resetGroupLocked();
}

} // namespace jorvale::platform
