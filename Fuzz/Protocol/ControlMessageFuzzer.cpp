// Decodes arbitrary frame payloads as control messages: nothing may crash, every failure must be the decoding
// error, and every message that decodes must encode and decode back to itself. A decoded name is also cut as a
// peer's display name, which must stay a prefix of the name and valid text.
#include "Shared/Protocol/ControlMessage.h"

#include "Shared/Protocol/PeerName.h"

#include <cstdlib>

using jorvale::ControlMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The frame reader never hands over more than 16,384 bytes of control JSON.
    if (size > 16'384) return 0;
    ControlMessage message;
    try {
        message = ControlMessage::decode(std::span<const std::uint8_t>(data, size));
    } catch (const jorvale::ControlMessageDecodingError&) {
        return 0;
    }
    std::string encoded = message.encoded();
    ControlMessage again;
    try {
        again = ControlMessage::decode(encoded);
    } catch (const jorvale::ControlMessageDecodingError&) {
        std::abort();
    }
    if (!(again == message) || again.encoded() != encoded) std::abort();

    if (message.name) {
        std::string cut = jorvale::PeerName::verified(message.name);
        if (message.name->compare(0, cut.size(), cut) != 0) std::abort();
        ControlMessage named;
        named.name = cut;
        try {
            // The strict reader refuses text that is not UTF-8, so a cut inside a sequence would fail here.
            if (ControlMessage::decode(named.encoded()).name != cut) std::abort();
        } catch (const jorvale::ControlMessageDecodingError&) {
            std::abort();
        }
    }
    return 0;
}
