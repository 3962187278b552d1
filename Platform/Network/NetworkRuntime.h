#pragma once
// The network layer's own I/O thread: sockets, TLS and DNS-SD work run here unless a caller gives a listener or
// a flow a socket queue of its own, and callers only ever see completions posted to the queue they started an
// object on (as the platform's network framework does).

#include <asio/any_io_executor.hpp>

namespace jorvale::platform {

class NetworkRuntime {
public:
    // The process-wide I/O executor (one thread, started on first use, joined at exit).
    static asio::any_io_executor executor();
};

} // namespace jorvale::platform
