// Feeds arbitrary packets to the message decoder, read field by field in the layout of every message
// type, as the server reads requests and a client reads replies and pushed changes.
//
// Properties checked besides memory safety: a packet that decodes completely in a layout encodes back
// to exactly the same bytes; a reader that failed once stays failed and yields only zeros and empty
// fields.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "Platform/AudioHardware/AudioServerProtocol.h"

using namespace jorvale::platform;
using namespace jorvale::platform::audioserver;

namespace {

// One field kind of a layout; decode() reads it and writes what it read into the writer.
enum class Field { u8, u32, u64, bytes, address, value, fault };

void transfer(Field field, MessageReader& r, MessageWriter& w) {
    switch (field) {
    case Field::u8: w.u8(r.u8()); break;
    case Field::u32: w.u32(r.u32()); break;
    case Field::u64: w.u64(r.u64()); break;
    case Field::bytes: w.bytes(r.bytes()); break;
    case Field::address: w.address(r.address()); break;
    case Field::value: w.value(r.value()); break;
    case Field::fault: w.fault(r.fault()); break;
    }
}

using F = Field;
// The request layouts the server reads and the reply bodies a client reads (after the status).
const std::vector<std::vector<Field>> kLayouts = {
    {F::u32, F::u32},                                  // hello
    {F::u32, F::address},                              // propertyInfo, hasProperty, isSettable, listeners
    {F::u32, F::address, F::value},                    // getSize
    {F::u32, F::address, F::value, F::u32},            // getData
    {F::u32, F::address, F::value, F::value},          // setData
    {F::u32},                                          // createIOProc; status-only replies
    {F::u32, F::u32},                                  // start/stop/destroy IO proc
    {F::fault},                                        // injectFault
    {},                                                // clearFaults
    {F::u32, F::u8, F::u8, F::u8, F::u8},              // propertyInfo reply
    {F::u32, F::u8},                                   // hasProperty / isSettable reply
    {F::u32, F::value},                                // getData reply
    {F::u64, F::bytes, F::u8},                         // remaining field kinds
};

void checkFailedReader(MessageReader& r) {
    if (r.ok() || r.atEnd()) std::abort();
    if (r.u8() != 0 || r.u32() != 0 || r.u64() != 0 || !r.bytes().empty()) std::abort();
    const auto a = r.address();
    if (a.mSelector != 0 || a.mScope != 0 || a.mElement != 0) std::abort();
    if (r.ok()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view packet(reinterpret_cast<const char*>(data), size);
    for (const auto& layout : kLayouts) {
        MessageReader r(packet);
        if (size < 8) {
            checkFailedReader(r);
            continue;
        }
        MessageWriter w(r.type(), r.requestID());
        for (Field field : layout) transfer(field, r, w);
        if (r.atEnd()) {
            if (w.data() != packet) std::abort();
        } else if (!r.ok()) {
            checkFailedReader(r);
        }
    }

    // A pushed change: object, count, then that many addresses.
    MessageReader push(packet);
    (void)push.u32();
    const std::uint32_t count = push.u32();
    for (std::uint32_t i = 0; i < count && push.ok(); ++i) (void)push.address();

    // Status texts and four-character codes of whatever the packet holds.
    if (size >= 4) {
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) code |= static_cast<std::uint32_t>(data[i]) << (8 * i);
        (void)statusText(static_cast<OSStatus>(code));
        const std::string text = fourCharText(code);
        const auto back = fourCharCode(text);
        if (!back || *back != code) std::abort();
    }
    if (fourCharCode(packet).has_value() != (size == 4)) std::abort();
    return 0;
}
