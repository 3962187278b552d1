// jorvale-audioctl: the audio server's control tool for people and tests.
//
//   jorvale-audioctl [--socket PATH] [--no-start] COMMAND ...
//
//   list                                   devices: id, UID, name, transport, rate, buffer, channels, defaults
//   properties TARGET                      the usual properties of a device (or "system")
//   get TARGET SELECTOR [--scope S] [--element N] [--type u32|i32|u64|f64|text|ids|hex]
//   set TARGET SELECTOR VALUE [--scope S] [--element N] [--type u32|i32|f64|text]
//   default-output [UID]                   print, or choose the default output as the user would
//   default-input [UID]
//   play UID FILE.wav                      play a WAV file into the device's output; says the cycles it missed
//   record UID FILE.wav (--seconds S | --frames N)
//                                          record the device's input (32-bit float WAV); says the
//                                          cycles it missed
//   watch TARGET SELECTOR [--count N] [--scope S]
//                                          print one line per change: "changed SEL host-time NS"
//   fault property TARGET SELECTOR STATUS [--scope S] [--op get|set|any]
//   fault rate-lag UID MS                  rate and buffer changes take effect MS later
//   fault rate-never UID                   rate and buffer changes never take effect
//   fault default-output-ignored           default-output changes are answered 0 and ignored
//   fault default-output-redirect UID      default-output changes select UID instead
//   fault default-output-lag MS            default-output changes are answered 0 and take effect MS later
//   fault remove-device UID                the device disappears as if unplugged
//   fault destroy-fails UID [STATUS]       destroying an IO proc of the device fails
//   fault clear                            removes every fault (and brings removed devices back)
//   metrics [UID]                          the counters the server holds for each device (or one):
//                                          "UID sanitisedSamples=N bridgeDroppedFrames=N
//                                          bridgeInsertedFrames=N", tab-separated
//   taps                                   every process tap and aggregate device of every client
//   tap UID [--seconds S] [--record FILE.wav]
//                                          makes a private tap of every process on the device's output
//                                          and a private aggregate device holding it, prints both, then
//                                          records the aggregate's input for S seconds or keeps both for
//                                          S seconds (default 0); they vanish when the tool ends
//
// TARGET is a device UID or "system"; SELECTOR a four-character code ("nsrt"); STATUS a
// four-character code ("nope") or a decimal number. Exit status: 0 success, 1 failure, 64 usage,
// 69 when the audio server cannot be reached (not running and not startable, another user's, or
// not answering).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>
#include <unistd.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/HostTime.h"

using namespace jorvale::platform;
using jorvale::platform::audioserver::Fault;
using jorvale::platform::audioserver::fourCharCode;
using jorvale::platform::audioserver::fourCharText;
using jorvale::platform::audioserver::statusText;

namespace {

// Carries a message and an exit status from the point of failure up to main. It does not derive
// from std::exception, so a handler for std::exception lets it pass and main needs a separate
// catch clause for it.
struct Failure {
    std::string message;
    int code = 1;
};

// Throwing instead of calling exit lets destructors run on the way to main, among them that of the
// Tool and its client. Code 1 stands for a failed operation and 64 for wrong usage. Being
// noreturn, it also lets integer() end in its catch block without a return value.
[[noreturn]] void fail(const std::string& message, int code = 1) { throw Failure{message, code}; }

// The command word itself is positional[0], so the size checks in the commands count it: "get
// TARGET SELECTOR" has three entries. Option values stay text here and are converted by the
// command that uses them; a command does not look at options it has no use for.
struct Args {
    std::vector<std::string> positional;
    std::optional<std::string> scope, element, type, seconds, frames, count, op, record;
};

// Splits the words from index first onwards into options and positional words, which may be mixed
// in any order. When an option is repeated, its last value wins.
Args parseArgs(int argc, char** argv, int first) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string s = argv[i];
        // Takes the word after the option and moves the loop's own index past it, so that the
        // value is not read again as a positional word. The next word is taken whatever it looks
        // like, even if it begins with two dashes.
        auto value = [&]() {
            if (i + 1 >= argc) {
                fail("missing value after " + s, 64);
            }
            return std::string(argv[++i]);
        };
        if (s == "--scope") {
            a.scope = value();
        } else if (s == "--element") {
            a.element = value();
        } else if (s == "--type") {
            a.type = value();
        } else if (s == "--seconds") {
            a.seconds = value();
        } else if (s == "--frames") {
            a.frames = value();
        } else if (s == "--count") {
            a.count = value();
        } else if (s == "--op") {
            a.op = value();
        } else if (s == "--record") {
            // Tested after the known options, and only for two leading dashes. A word such as "-5"
            // therefore remains positional, which lets a negative number be given as a value.
            a.record = value();
        } else if (s.rfind("--", 0) == 0) {
            fail("unknown option " + s, 64);
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

// Turns a selector or scope typed by the user into its number, and ends the command with the usage
// status when the text is not a valid code.
std::uint32_t code(const std::string& text) {
    auto c = fourCharCode(text);
    if (!c) {
        fail("not a four-character code: \"" + text + "\"", 64);
    }
    return *c;
}

// Words other than the four names are read as a four-character code, so scopes without a name here
// can still be given. A missing option means global; watch and "fault property" want the wildcard
// in that case and so test for the option before calling this.
AudioObjectPropertyScope scopeOf(const std::optional<std::string>& s) {
    if (!s || *s == "global") {
        return kAudioObjectPropertyScopeGlobal;
    }
    if (*s == "input") {
        return kAudioObjectPropertyScopeInput;
    }
    if (*s == "output") {
        return kAudioObjectPropertyScopeOutput;
    }
    if (*s == "any") {
        return kAudioObjectPropertyScopeWildcard;
    }
    return code(*s);
}

long long integer(const std::string& text, const char* what) {
    try {
        std::size_t used = 0;
        long long v = std::stoll(text, &used);
        // stoll stops quietly at the first character it cannot use: "12x" gives 12 with two of
        // three characters used. Comparing the lengths refuses such text. The exception thrown
        // here lands in the same handler as stoll's own errors for missing digits and for values
        // out of range, so the user sees one message for all of them.
        if (used != text.size()) {
            throw std::invalid_argument(text);
        }
        return v;
    } catch (const std::exception&) {
        fail(std::string("not a number for ") + what + ": \"" + text + "\"", 64);
    }
}

// Tries the four-character reading first and falls back to a decimal number. A code in single
// quotes is six characters long, and substr(1, 4) takes the quotes off: 'nope' becomes nope.
OSStatus statusOf(const std::string& text) {
    if (auto c = fourCharCode(text.size() == 6 && text.front() == '\'' ? text.substr(1, 4) : text)) {
        return static_cast<OSStatus>(*c);
    }
    return static_cast<OSStatus>(integer(text, "status"));
}

// Holds one client connection and one method per command. A command returns the exit status or
// leaves through fail. play, record and watch hand the client callbacks that point at variables on
// their own stack, so each stops the callback before it returns normally; keep that order when
// changing them.
class Tool {
public:
    explicit Tool(AudioHardwareClient::Options options) : client_(std::move(options)) {
        // Every command needs the server: say so plainly when it cannot be reached.
        AudioObjectPropertyAddress a{kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
        std::uint32_t klass = 0;
        std::uint32_t size = sizeof klass;
        // A cheap question whose answer is not used: only the status matters. An unreachable
        // server gets its own exit status, so that scripts can tell it from a refused request,
        // which goes through check and ends with 1. main builds the Tool inside its try block and
        // so catches both.
        const OSStatus status = client_.getPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &klass);
        if (status == kAudioHardwareServerUnavailableError) {
            fail("cannot reach the audio server at " + client_.socketPath() +
                     " (not running and not started, not this user's, or not answering)",
                 kUnavailableExit);
        }
        check(status, "asking the audio server");
    }

    static constexpr int kUnavailableExit = 69;

    // Prints two kinds of line, told apart by their first word: one for each tap and one for each
    // aggregate device, the latter with the ids of the taps it holds.
    int taps() {
        for (AudioObjectID t : ids(kAudioObjectSystemObject, kJVHardwarePropertyAllTapList)) {
            AudioObjectPropertyAddress a{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
            // Starts zeroed and is printed whatever the read returns, so a tap whose format cannot
            // be read should not end the listing.
            AudioStreamBasicDescription f{};
            std::uint32_t size = sizeof f;
            (void)client_.getPropertyData(t, &a, 0, nullptr, &size, &f);
            std::printf("tap\t%u\t%s\tdevice=%s\towner=%u\trate=%.0f\tchannels=%u\n", t,
                        text(t, kAudioTapPropertyUID).value_or("?").c_str(),
                        text(t, kJVTapPropertyDeviceUID).value_or("?").c_str(),
                        u32(t, kJVPropertyOwnerProcess).value_or(0), f.mSampleRate, f.mChannelsPerFrame);
        }
        for (AudioObjectID d : ids(kAudioObjectSystemObject, kJVHardwarePropertyAggregateDeviceList)) {
            std::string held;
            for (AudioObjectID t : ids(d, kAudioAggregateDevicePropertyTapList)) {
                // Puts the comma before each id but the first, so 7 and 9 give "7,9" and a device
                // without taps gives an empty field.
                if (!held.empty()) held += ',';
                held += std::to_string(t);
            }
            std::printf("aggregate\t%u\t%s\t%s\towner=%u\ttaps=%s\n", d,
                        text(d, kAudioDevicePropertyDeviceUID).value_or("(private)").c_str(),
                        text(d, kAudioObjectPropertyName).value_or("(private)").c_str(),
                        u32(d, kJVPropertyOwnerProcess).value_or(0), held.c_str());
        }
        return 0;
    }

    // Creates the tap, then the aggregate device that refers to it by its UUID, and removes them
    // in the opposite order. A failure between the two steps leaves by exception and skips the
    // explicit removal.
    int tap(const Args& a) {
        if (a.positional.size() != 2) {
            fail("usage: tap UID [--seconds S] [--record FILE.wav]", 64);
        }
        (void)target(a.positional[1]);
        // The UID was looked up just above for its error alone: an unknown device ends the command
        // before anything has been created.
        AudioTapDescription description = tapOfAllProcesses(a.positional[1], 0);
        description.name = "jorvale-audioctl tap";
        AudioObjectID tapID = 0;
        check(client_.createProcessTap(description, &tapID), "creating the tap");
        AudioAggregateDeviceDescription aggregate;
        aggregate.name = "jorvale-audioctl tap";
        // Building the UID from the tap's UUID keeps two runs of the tool from asking for the same
        // aggregate UID. record below finds the device again through this UID.
        aggregate.uid = "jorvale-audioctl-tap-" + description.uuid;
        aggregate.isPrivate = true;
        aggregate.taps = {{description.uuid, false}};
        AudioObjectID device = 0;
        check(client_.createAggregateDevice(aggregate, &device), "creating the aggregate device");
        std::printf("tap\t%u\t%s\n", tapID, description.uuid.c_str());
        std::printf("aggregate\t%u\t%s\n", device, aggregate.uid.c_str());
        // Standard output is block-buffered when it goes to a pipe. Without the flush, a script
        // would not see the two ids until the tool ended, when the objects are already gone.
        std::fflush(stdout);
        if (a.record) {
            // Reuses the record command by building the arguments a user would have typed. The
            // first entry only fills the place of the command word, so that record finds its three
            // positional words. Without --seconds the recording lasts one second.
            Args r;
            r.positional = {"record", aggregate.uid, *a.record};
            r.seconds = a.seconds.value_or("1");
            record(r);
        } else if (a.seconds) {
            double seconds = 0;
            try {
                seconds = std::stod(*a.seconds);
            } catch (const std::exception&) {
                fail("not a number of seconds: \"" + *a.seconds + "\"", 64);
            }
            // Waits one hour at most; zero or a negative number returns at once. With neither
            // --record nor --seconds there is no wait at all, and both objects are removed
            // straight after being printed.
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 3600.0)));
        }
        // The aggregate goes first because it holds the tap.
        check(client_.destroyAggregateDevice(device), "destroying the aggregate device");
        check(client_.destroyProcessTap(tapID), "destroying the tap");
        return 0;
    }

    // Resolves the TARGET word of a command. "system" is taken before the lookup, so a device with
    // that UID could not be reached by name. The client answers 0 for an unknown UID, which ends
    // the command with status 1: the call was well formed, the device is just not there.
    AudioObjectID target(const std::string& name) {
        if (name == "system") {
            return kAudioObjectSystemObject;
        }
        AudioObjectID id = client_.deviceForUID(name);
        if (id == 0) {
            fail("no device with UID \"" + name + "\"");
        }
        return id;
    }

    // Ends the command on any status other than 0, so the lines after a check can rely on the call
    // having worked. The text in what begins the message, as in "creating the tap failed: ...".
    void check(OSStatus status, const std::string& what) {
        if (status != 0) {
            fail(what + " failed: " + statusText(status));
        }
    }

    // A property of one fixed-size value; nothing when it cannot be read or has another size.
    template <typename T>
    std::optional<T> scalar(AudioObjectID object, AudioObjectPropertySelector s,
                            AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        AudioObjectPropertyAddress a{s, scope, kAudioObjectPropertyElementMain};
        T v{};
        std::uint32_t size = sizeof v;
        // size goes in as the room available and comes back as the bytes delivered. Asking for
        // exactly sizeof v keeps a four-byte property read as a double from being returned as a
        // half-filled number.
        if (client_.getPropertyData(object, &a, 0, nullptr, &size, &v) != 0 || size != sizeof v) {
            return std::nullopt;
        }
        return v;
    }

    std::optional<std::uint32_t> u32(AudioObjectID object, AudioObjectPropertySelector s,
                                     AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        return scalar<std::uint32_t>(object, s, scope);
    }
    std::optional<double> f64(AudioObjectID object, AudioObjectPropertySelector s) { return scalar<double>(object, s); }
    std::optional<std::uint64_t> u64(AudioObjectID object, AudioObjectPropertySelector s) {
        return scalar<std::uint64_t>(object, s);
    }

    // Reads a text property as a std::string, or nothing when the read fails or yields no string.
    // The string handed back by the client is owned here: its bytes are copied by count, not up to
    // a terminator, and then it is released once.
    std::optional<std::string> text(AudioObjectID object, AudioObjectPropertySelector s,
                                    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        AudioObjectPropertyAddress a{s, scope, kAudioObjectPropertyElementMain};
        JVStringRef v = nullptr;
        std::uint32_t size = sizeof v;
        if (client_.getPropertyData(object, &a, 0, nullptr, &size, &v) != 0 || v == nullptr) {
            return std::nullopt;
        }
        std::string out(v->utf8, v->byteCount);
        jv_string_release(v);
        return out;
    }

    // Reads a list of object ids in two calls, first its size and then its content. A failed read
    // and an empty list both give an empty vector, so callers can loop over the result without a
    // check but cannot tell the two apart.
    std::vector<AudioObjectID> ids(AudioObjectID object, AudioObjectPropertySelector s,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        AudioObjectPropertyAddress a{s, scope, kAudioObjectPropertyElementMain};
        std::uint32_t size = 0;
        if (client_.getPropertyDataSize(object, &a, 0, nullptr, &size) != 0) {
            return {};
        }
        std::vector<AudioObjectID> out(size / 4);
        size = static_cast<std::uint32_t>(out.size() * 4);
        if (out.empty() || client_.getPropertyData(object, &a, 0, nullptr, &size, out.data()) != 0) {
            return {};
        }
        // The list may have become shorter between the two calls. If the first announced 12 bytes
        // and the second delivered 8, the three entries are cut to two, and no zero id is left at
        // the end.
        out.resize(size / 4);
        return out;
    }

    // Takes the channel count from the stream format of one direction. It returns 0 when that
    // format cannot be read, which play and record treat as a device lacking that direction.
    std::uint32_t channels(AudioObjectID device, AudioObjectPropertyScope scope) {
        AudioObjectPropertyAddress a{kAudioDevicePropertyStreamFormat, scope, kAudioObjectPropertyElementMain};
        AudioStreamBasicDescription f{};
        std::uint32_t size = sizeof f;
        if (client_.getPropertyData(device, &a, 0, nullptr, &size, &f) != 0) {
            return 0;
        }
        return f.mChannelsPerFrame;
    }

    int list() {
        // Both defaults are read once before the loop, so each row is compared with the same pair
        // of ids. A default that cannot be read becomes 0, the id that stands for no device in
        // this tool, and then no row is marked.
        auto out = u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice).value_or(0);
        auto in = u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice).value_or(0);
        for (AudioObjectID d : ids(kAudioObjectSystemObject, kAudioHardwarePropertyDevices)) {
            // Each field is a separate request, so a device that vanishes halfway through is
            // printed with "?" and 0 in the remaining fields and the listing goes on. The c_str()
            // pointers come from temporaries that live until the end of the whole printf
            // statement; moving them into pointer variables first would leave them dangling.
            std::printf("%u\t%s\t%s\ttransport=%s\trate=%.0f\tbuffer=%u\tin=%u\tout=%u\talive=%u%s%s\n", d,
                        text(d, kAudioDevicePropertyDeviceUID).value_or("?").c_str(),
                        text(d, kAudioObjectPropertyName).value_or("?").c_str(),
                        fourCharText(u32(d, kAudioDevicePropertyTransportType).value_or(0)).c_str(),
                        f64(d, kAudioDevicePropertyNominalSampleRate).value_or(0),
                        u32(d, kAudioDevicePropertyBufferFrameSize).value_or(0),
                        channels(d, kAudioObjectPropertyScopeInput), channels(d, kAudioObjectPropertyScopeOutput),
                        u32(d, kAudioDevicePropertyDeviceIsAlive).value_or(0), d == out ? "\tdefault-output" : "",
                        d == in ? "\tdefault-input" : "");
        }
        return 0;
    }

    int metrics(const Args& a) {
        if (a.positional.size() > 2) {
            fail("usage: metrics [UID]", 64);
        }
        // One device or the whole list goes through the same loop. A UID that is given must exist,
        // since target ends the command otherwise.
        const std::vector<AudioObjectID> devices = a.positional.size() == 2
                                                       ? std::vector<AudioObjectID>{target(a.positional[1])}
                                                       : ids(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        for (AudioObjectID d : devices) {
            // A counter that cannot be read is printed as 0, just like one that is really 0. The
            // casts match %llu, because std::uint64_t is unsigned long on some platforms and
            // unsigned long long on others.
            std::printf("%s\tsanitisedSamples=%llu\tbridgeDroppedFrames=%llu\tbridgeInsertedFrames=%llu\n",
                        text(d, kAudioDevicePropertyDeviceUID).value_or("?").c_str(),
                        static_cast<unsigned long long>(u64(d, kJVDevicePropertySanitisedSamples).value_or(0)),
                        static_cast<unsigned long long>(u64(d, kJVDevicePropertyBridgeDroppedFrames).value_or(0)),
                        static_cast<unsigned long long>(u64(d, kJVDevicePropertyBridgeInsertedFrames).value_or(0)));
        }
        return 0;
    }

    // Prints a fixed choice of properties, one per line, with a label and a tab before the value.
    // The system object has its own short list, since it has no UID, rate or channels to show.
    int properties(const std::string& name) {
        AudioObjectID object = target(name);
        if (object == kAudioObjectSystemObject) {
            std::printf("dev#\t%zu devices\n", ids(object, kAudioHardwarePropertyDevices).size());
            std::printf("dOut\t%u\n", u32(object, kAudioHardwarePropertyDefaultOutputDevice).value_or(0));
            std::printf("dIn \t%u\n", u32(object, kAudioHardwarePropertyDefaultInputDevice).value_or(0));
            std::printf("sOut\t%u\n", u32(object, kAudioHardwarePropertyDefaultSystemOutputDevice).value_or(0));
            return 0;
        }
        // Properties that cannot be read are left out instead of being printed empty, so the
        // number of lines varies between devices and a reader should go by the labels. The lists
        // are split by value type, because text and numbers are read in different ways.
        for (AudioObjectPropertySelector s : std::initializer_list<AudioObjectPropertySelector>{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyName, kAudioObjectPropertyManufacturer,
                       kAudioDevicePropertyModelUID}) {
            if (auto v = text(object, s)) {
                std::printf("%s\t%s\n", fourCharText(s).c_str(), v->c_str());
            }
        }
        for (AudioObjectPropertySelector s : std::initializer_list<AudioObjectPropertySelector>{kAudioDevicePropertyTransportType, kAudioDevicePropertyDeviceIsAlive,
                       kAudioDevicePropertyDeviceIsRunning, kAudioDevicePropertyBufferFrameSize,
                       kAudioDevicePropertyIsHidden}) {
            if (auto v = u32(object, s)) {
                std::printf("%s\t%u\n", fourCharText(s).c_str(), *v);
            }
        }
        if (auto v = f64(object, kAudioDevicePropertyNominalSampleRate)) {
            std::printf("nsrt\t%.0f\n", *v);
        }
        if (auto v = text(object, JV_FOURCC('j', 'v', 'v', 'b'))) {
            std::printf("jvvb\t%s\n", v->c_str());
        }
        std::printf("input channels\t%u\noutput channels\t%u\n", channels(object, kAudioObjectPropertyScopeInput),
                    channels(object, kAudioObjectPropertyScopeOutput));
        return 0;
    }

    // Reads a property of any size in two steps, then prints it as the type asked for or, without
    // --type, as one chosen from the property and its size.
    int get(const Args& a) {
        if (a.positional.size() != 3) {
            fail("usage: get TARGET SELECTOR", 64);
        }
        AudioObjectID object = target(a.positional[1]);
        AudioObjectPropertyAddress addr{code(a.positional[2]), scopeOf(a.scope),
                                        a.element ? static_cast<std::uint32_t>(integer(*a.element, "element"))
                                                  : kAudioObjectPropertyElementMain};
        std::string type = a.type.value_or("");
        std::uint32_t size = 0;
        check(client_.getPropertyDataSize(object, &addr, 0, nullptr, &size), "reading the size");
        // At least eight bytes, zero-filled, because the i32, u64 and f64 branches below copy four
        // or eight bytes whatever the property's real size. A two-byte value would otherwise be
        // read past the end of the buffer.
        std::vector<std::uint8_t> data(std::max<std::uint32_t>(size, 8));
        // Offers the whole buffer, which may be larger than the size announced, and comes back as
        // the number of bytes delivered. The choices below go by this number.
        std::uint32_t got = static_cast<std::uint32_t>(data.size());
        check(client_.getPropertyData(object, &addr, 0, nullptr, &got, data.data()), "reading the value");
        // Text is recognised by asking the client, and the nominal sample rate by its selector and
        // its eight bytes. The rest is decided by length: 12 bytes are shown as three u32 numbers,
        // 6 bytes as hex.
        if (type.empty()) {
            if (client_.isTextProperty(object, &addr)) {
                type = "text";
            } else if (addr.mSelector == kAudioDevicePropertyNominalSampleRate && got == 8) {
                type = "f64";
            } else {
                type = got % 4 == 0 ? "u32" : "hex";
            }
        }
        if (type == "text") {
            // The buffer of a text property holds a string reference, that is, a pointer. This
            // test must come before the copy, since --type text on some other property would turn
            // ordinary bytes into an address and follow it.
            if (got != sizeof(JVStringRef) || !client_.isTextProperty(object, &addr)) {
                fail("the value is not text");
            }
            JVStringRef s = nullptr;
            std::memcpy(&s, data.data(), sizeof s);
            // The precision limits the output to the string's byte count, so no terminator is
            // needed. The reference came to this command with the read and is released after
            // printing.
            std::printf("%.*s\n", static_cast<int>(s->byteCount), s->utf8);
            jv_string_release(s);
        } else if (type == "u32" || type == "ids") {
            // Prints the value as a row of 32-bit numbers, which serves both single values and
            // lists of ids. Bytes after the last full group of four are not shown: 10 bytes give
            // two numbers. memcpy avoids reading through a cast pointer into the byte buffer.
            for (std::uint32_t off = 0; off + 4 <= got; off += 4) {
                std::uint32_t v = 0;
                std::memcpy(&v, data.data() + off, 4);
                std::printf(off + 4 < got ? "%u " : "%u", v);
            }
            std::printf("\n");
        } else if (type == "i32") {
            std::int32_t v = 0;
            std::memcpy(&v, data.data(), 4);
            std::printf("%d\n", v);
        } else if (type == "u64") {
            std::uint64_t v = 0;
            std::memcpy(&v, data.data(), 8);
            std::printf("%llu\n", static_cast<unsigned long long>(v));
        } else if (type == "f64") {
            double v = 0;
            std::memcpy(&v, data.data(), 8);
            std::printf("%.17g\n", v);
        } else {
            for (std::uint32_t i = 0; i < got; ++i) {
                std::printf("%02x", data[i]);
            }
            std::printf("\n");
        }
        return 0;
    }

    // Writes one property value. Each branch only keeps the status, and a single check at the end
    // reports it.
    int set(const Args& a) {
        if (a.positional.size() != 4) {
            fail("usage: set TARGET SELECTOR VALUE", 64);
        }
        AudioObjectID object = target(a.positional[1]);
        AudioObjectPropertyAddress addr{code(a.positional[2]), scopeOf(a.scope),
                                        a.element ? static_cast<std::uint32_t>(integer(*a.element, "element"))
                                                  : kAudioObjectPropertyElementMain};
        const std::string& value = a.positional[3];
        // The default type comes from the selector alone and the server is not asked: f64 for the
        // nominal sample rate, u32 for the others. Text or another floating-point property
        // therefore needs --type.
        std::string type = a.type.value_or(addr.mSelector == kAudioDevicePropertyNominalSampleRate ? "f64" : "u32");
        OSStatus status = 0;
        if (type == "f64") {
            double v = 0;
            try {
                v = std::stod(value);
            } catch (const std::exception&) {
                fail("not a number: \"" + value + "\"", 64);
            }
            status = client_.setPropertyData(object, &addr, 0, nullptr, sizeof v, &v);
        } else if (type == "text") {
            // The string is created here and stays owned here, so it is released after the call
            // whether or not that worked. Checking the status at once would leave by exception and
            // skip the release.
            JVStringRef s = jv_string_create(value.data(), static_cast<std::uint32_t>(value.size()));
            status = client_.setPropertyData(object, &addr, 0, nullptr, sizeof s, &s);
            jv_string_release(s);
        } else {
            // Serves i32 as well as u32, since the conversion keeps the bit pattern: -1 becomes
            // 4294967295, the same four bytes as a signed -1.
            auto v = static_cast<std::uint32_t>(integer(value, "value"));
            status = client_.setPropertyData(object, &addr, 0, nullptr, sizeof v, &v);
        }
        check(status, "setting " + fourCharText(addr.mSelector));
        return 0;
    }

    int defaultDevice(const Args& a, AudioObjectPropertySelector selector) {
        // The command word alone means print. No default device gives an empty line and still
        // status 0, so a script can test for empty output.
        if (a.positional.size() == 1) {
            AudioObjectID d = u32(kAudioObjectSystemObject, selector).value_or(0);
            std::printf("%s\n", d == 0 ? "" : text(d, kAudioDevicePropertyDeviceUID).value_or("").c_str());
            return 0;
        }
        AudioObjectID device = target(a.positional[1]);
        AudioObjectPropertyAddress addr{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        // Taken before the request is sent, so a change that the request causes is seen at this
        // time or later. watch stamps its lines with the same clock, and subtracting the two gives
        // the delay from request to notification.
        const std::uint64_t at = hostTicksNow();
        check(client_.setPropertyData(kAudioObjectSystemObject, &addr, 0, nullptr, sizeof device, &device),
              "choosing the default device");
        std::printf("set-host-time %llu\n", static_cast<unsigned long long>(at));
        return 0;
    }

    // Shared between play and the IO proc. play fills the samples, the channel count and total
    // before it starts the proc, and from then on they are only read. position belongs to the proc
    // alone, while cyclesAfterEnd is how the proc tells play that the file is finished.
    struct PlayState {
        std::vector<float> frames; // interleaved, fileChannels per frame
        std::uint32_t fileChannels = 0;
        std::atomic<std::uint64_t> position{0};
        std::uint64_t total = 0;
        std::atomic<std::uint32_t> cyclesAfterEnd{0};
    };

    // Called by the client for each IO cycle. It copies the next frames of the file into the first
    // output buffer and writes silence once the file has ended. It takes no lock, allocates
    // nothing and does no file access, and must stay that way to meet the cycle's deadline.
    static OSStatus playProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                             AudioBufferList* out, const AudioTimeStamp*, void* data) {
        auto* s = static_cast<PlayState*>(data);
        if (out == nullptr || out->mNumberBuffers == 0) {
            return 0;
        }
        AudioBuffer& b = out->mBuffers[0];
        const std::uint32_t ch = b.mNumberChannels;
        // Frames in the buffer, at four bytes per sample: 4096 bytes with two channels are 512
        // frames. The test for 0 channels avoids a division by zero.
        const std::uint32_t n = ch == 0 ? 0 : b.mDataByteSize / (4 * ch);
        auto* dst = static_cast<float*>(b.mData);
        std::uint64_t pos = s->position.load(std::memory_order_relaxed);
        // Counts cycles that start after the end of the file. The cycle that carries the last
        // frames, even when it is partly silence, starts before the end and is not counted.
        if (pos >= s->total) {
            s->cyclesAfterEnd.fetch_add(1, std::memory_order_relaxed);
        }
        for (std::uint32_t i = 0; i < n; ++i, ++pos) {
            for (std::uint32_t c = 0; c < ch; ++c) {
                float v = 0.0f;
                if (pos < s->total) {
                    // Mono files play on every channel; wider files give their first channels.
                    const std::uint32_t source = s->fileChannels == 1 ? 0 : std::min(c, s->fileChannels - 1);
                    // A stereo file on a four-channel device fills channels 0 and 1 and leaves 2
                    // and 3 silent; a mono file puts its one channel on all four. The frame offset
                    // is position times the file's channels, not the device's.
                    v = c < s->fileChannels || s->fileChannels == 1 ? s->frames[pos * s->fileChannels + source] : 0.0f;
                }
                dst[i * ch + c] = v;
            }
        }
        // Moves on by the full buffer even past the end, which keeps the test for the end true
        // from then on. Relaxed order is enough, since the other thread does not read position.
        s->position.store(pos, std::memory_order_relaxed);
        return 0;
    }

    // Decodes the file, checks that it fits the device, and then runs playProc until the audio has
    // been taken. Missed cycles are printed but do not change the exit status.
    int play(const Args& a) {
        if (a.positional.size() != 3) {
            fail("usage: play UID FILE.wav", 64);
        }
        AudioObjectID device = target(a.positional[1]);
        SF_INFO info{};
        SNDFILE* file = sf_open(a.positional[2].c_str(), SFM_READ, &info);
        if (file == nullptr) {
            fail("cannot read \"" + a.positional[2] + "\": " + sf_strerror(nullptr));
        }
        PlayState state;
        state.fileChannels = static_cast<std::uint32_t>(info.channels);
        // The whole file is decoded before the device starts, so the IO proc works from memory and
        // never waits for the disk.
        state.frames.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
        // Uses the number of frames actually read, which is smaller than the header's figure when
        // the file is cut short. Playback then ends after the last real frame.
        state.total = static_cast<std::uint64_t>(sf_readf_float(file, state.frames.data(), info.frames));
        sf_close(file);
        const double rate = f64(device, kAudioDevicePropertyNominalSampleRate).value_or(0);
        // Nothing here converts sample rates, so a 44100 Hz file on a 48000 Hz device would play
        // too fast and too high. A rate that cannot be read counts as 0 and is refused the same
        // way.
        if (rate != static_cast<double>(info.samplerate)) {
            fail("the file's rate " + std::to_string(info.samplerate) + " Hz differs from the device's " +
                 std::to_string(static_cast<long>(rate)) + " Hz; set the device's rate first (set UID nsrt RATE)");
        }
        if (channels(device, kAudioObjectPropertyScopeOutput) == 0) {
            fail("the device has no output");
        }
        AudioDeviceIOProcID proc = nullptr;
        check(client_.createIOProcID(device, &Tool::playProc, &state, &proc), "creating the IO proc");
        check(client_.startIOProc(device, proc), "starting the device");
        // The server mixes a cycle's output a few cycles after the proc wrote it: keep the device
        // running until the last frames have been taken.
        while (state.cyclesAfterEnd.load() < AudioHardwareClient::kProcSlackCycles + 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The order matters: stop the proc, read its missed cycles while its id still exists, then
        // destroy it. All of this must happen before state goes out of scope, because the proc
        // holds a plain pointer to it.
        client_.stopIOProc(device, proc);
        const std::uint32_t missed = client_.missedCycles(proc);
        check(client_.destroyIOProcID(device, proc), "destroying the IO proc");
        std::printf("played %llu frames\n", static_cast<unsigned long long>(state.total));
        // Cycles the server mixed without this output, because the tool wrote them late.
        std::printf("missed %u cycles\n", missed);
        return 0;
    }

    // Shared between record and its IO proc. record sets channels and wanted and gives frames its
    // full size before the start, so the proc never allocates. count is the number of frames
    // stored so far; the proc raises it and record waits on it.
    struct RecordState {
        std::vector<float> frames;
        std::uint32_t channels = 0;
        std::uint64_t wanted = 0;
        std::atomic<std::uint64_t> count{0};
    };

    // Appends each cycle's input to the recording until the wanted number of frames is reached.
    // Later calls, which come until record stops the device, find no room left and copy nothing.
    static OSStatus recordProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                               AudioBufferList*, const AudioTimeStamp*, void* data) {
        auto* s = static_cast<RecordState*>(data);
        if (in == nullptr || in->mNumberBuffers == 0) {
            return 0;
        }
        const AudioBuffer& b = in->mBuffers[0];
        // The storage was laid out for the channel count read at the start. A buffer with another
        // count would shift the samples between channels, so it is passed over. record refuses a
        // device with 0 channels, which keeps the division below valid.
        if (b.mNumberChannels != s->channels || b.mData == nullptr) {
            return 0;
        }
        const std::uint32_t n = b.mDataByteSize / (4 * s->channels);
        std::uint64_t have = s->count.load(std::memory_order_relaxed);
        // Cuts the last buffer to what is still missing. With 1000 frames wanted and 768 stored, a
        // buffer of 512 gives 232, and the copy ends exactly at the end of the storage.
        const std::uint64_t take = std::min<std::uint64_t>(n, s->wanted - have);
        std::memcpy(s->frames.data() + have * s->channels, b.mData, take * s->channels * sizeof(float));
        // Stored after the samples and with release order. It pairs with the acquire load in
        // record, so once record sees the full count, the samples before it are visible too.
        s->count.store(have + take, std::memory_order_release);
        return 0;
    }

    // Records a fixed number of frames into memory first and writes the file only after the device
    // has been stopped, so a slow disk cannot disturb the recording. --frames takes precedence
    // when both lengths are given.
    int record(const Args& a) {
        if (a.positional.size() != 3 || (!a.seconds && !a.frames)) {
            fail("usage: record UID FILE.wav (--seconds S | --frames N)", 64);
        }
        AudioObjectID device = target(a.positional[1]);
        const double rate = f64(device, kAudioDevicePropertyNominalSampleRate).value_or(0);
        RecordState state;
        state.channels = channels(device, kAudioObjectPropertyScopeInput);
        if (state.channels == 0 || rate <= 0) {
            fail("the device has no input");
        }
        if (a.frames) {
            // A negative number turns into a huge unsigned one here and is refused by the one-hour
            // limit below.
            state.wanted = static_cast<std::uint64_t>(integer(*a.frames, "frames"));
        } else {
            double seconds = 0;
            try {
                seconds = std::stod(*a.seconds);
            } catch (const std::exception&) {
                fail("not a number of seconds: \"" + *a.seconds + "\"", 64);
            }
            // Rounds to the nearest frame: half a second at 44100 Hz is 22050 frames.
            state.wanted = static_cast<std::uint64_t>(std::llround(seconds * rate));
        }
        // The upper limit also bounds the memory reserved next. At 48000 Hz one hour is 172800000
        // frames, each with one float per channel.
        if (state.wanted == 0 || state.wanted > static_cast<std::uint64_t>(rate) * 3600) {
            fail("record between one frame and one hour", 64);
        }
        // Filling the storage with zeros touches its pages now, before the IO proc starts writing
        // into them.
        state.frames.assign(state.wanted * state.channels, 0.0f);
        AudioDeviceIOProcID proc = nullptr;
        check(client_.createIOProcID(device, &Tool::recordProc, &state, &proc), "creating the IO proc");
        check(client_.startIOProc(device, proc), "starting the device");
        while (state.count.load(std::memory_order_acquire) < state.wanted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Stopped before the samples are read for the file, and destroyed before state goes out of
        // scope, as the proc points at it. The missed cycles are asked for in between, while the
        // proc id still exists.
        client_.stopIOProc(device, proc);
        const std::uint32_t missed = client_.missedCycles(proc);
        check(client_.destroyIOProcID(device, proc), "destroying the IO proc");

        // Written under a temporary name and moved into place, so a reader never sees half a file.
        const std::filesystem::path final = a.positional[2];
        // The suffix is added to the full name, so the temporary file lies in the same folder and
        // on the same file system. That is what lets rename put it in place in one step and
        // replace an older recording.
        const std::filesystem::path partial = final.string() + ".partial";
        SF_INFO info{};
        info.samplerate = static_cast<int>(rate);
        info.channels = static_cast<int>(state.channels);
        // libsndfile takes rate, channels and format from this structure when opening for writing.
        // Float samples are written as they were received, without conversion to integers.
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(partial.c_str(), SFM_WRITE, &info);
        if (file == nullptr) {
            fail("cannot write \"" + partial.string() + "\": " + sf_strerror(nullptr));
        }
        sf_count_t written = sf_writef_float(file, state.frames.data(), static_cast<sf_count_t>(state.wanted));
        sf_close(file);
        // A short write, for instance on a full disk, removes the temporary file and leaves a file
        // already present under the final name untouched.
        if (written != static_cast<sf_count_t>(state.wanted)) {
            std::filesystem::remove(partial);
            fail("short write to \"" + partial.string() + "\"");
        }
        // This form of rename throws when it fails; main catches that as a std::exception, prints
        // its text and ends with 1.
        std::filesystem::rename(partial, final);
        std::printf("recorded %llu frames\n", static_cast<unsigned long long>(state.wanted));
        // Cycles whose input the tool took too late to have: a late recorder's own gap.
        std::printf("missed %u cycles\n", missed);
        return 0;
    }

    // Registers a listener that prints changes as they arrive, while this thread only polls a
    // counter. It ends after --count notifications, or runs until the process is stopped.
    int watch(const Args& a) {
        if (a.positional.size() != 3) {
            fail("usage: watch TARGET SELECTOR [--count N]", 64);
        }
        AudioObjectID object = target(a.positional[1]);
        // Without --scope, changes in every scope are wanted, unlike in get and set, where a
        // missing scope means global. The element is the wildcard in either case.
        AudioObjectPropertyAddress addr{code(a.positional[2]), a.scope ? scopeOf(a.scope) : AudioObjectPropertyScope{kAudioObjectPropertyScopeWildcard},
                                        kAudioObjectPropertyElementWildcard};
        // A negative count means no end, and -1 is the value when the option is missing. With
        // --count 0 the loop ends at once, straight after the listener has been added.
        const long long count = a.count ? integer(*a.count, "count") : -1;
        std::atomic<long long> seen{0};
        // The block captures seen by reference, so it has to be removed before this method
        // returns. The same shared pointer is given when adding and when removing.
        auto listener = std::make_shared<const AudioObjectPropertyListenerBlock>(
            [&seen](AudioObjectID, std::uint32_t n, const AudioObjectPropertyAddress* changed) {
                // Read first, so that formatting and printing do not add to the time shown. The
                // addresses of one notification share this one time.
                const std::uint64_t at = hostTicksNow();
                for (std::uint32_t i = 0; i < n; ++i) {
                    std::printf("changed %s host-time %llu\n", fourCharText(changed[i].mSelector).c_str(),
                                static_cast<unsigned long long>(at));
                }
                std::fflush(stdout);
                // Raised once per notification, not per line: three addresses in one notification
                // print three lines and count as one. It comes after the flush, so the waiting
                // loop cannot end before the lines are out.
                seen += 1;
            });
        check(client_.addPropertyListener(object, &addr, std::nullopt, listener), "adding the listener");
        // Printed and flushed only after the listener has been added. A script can wait for this
        // line and then cause a change, knowing that it will not come too early to be noticed.
        std::printf("watching\n");
        std::fflush(stdout);
        while (count < 0 || seen.load() < count) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        client_.removePropertyListener(object, &addr, listener);
        return 0;
    }

    // Translates the words into one Fault and sends it to the server. Each branch tests the kind
    // and the number of words together, so a known kind with the wrong number of words ends in the
    // same usage error as an unknown kind.
    int fault(const Args& a) {
        if (a.positional.size() < 2) {
            fail("usage: fault KIND ...", 64);
        }
        const std::string& kind = a.positional[1];
        const auto& p = a.positional;
        Fault f;
        // Leaves before a Fault is sent, since clearing is a request of its own.
        if (kind == "clear") {
            check(client_.clearFaults(), "clearing the faults");
            return 0;
        }
        if (kind == "property" && p.size() == 5) {
            f.kind = Fault::Kind::propertyStatus;
            // The target is passed on as typed. It is not looked up here, in this branch or in
            // those below, so a UID without a device does not end the command with the error that
            // target would give.
            f.target = p[2];
            f.selector = code(p[3]);
            f.status = statusOf(p[4]);
            // A missing scope covers every scope here, as in watch, so the fault also meets
            // requests made for input or output.
            f.scope = a.scope ? scopeOf(a.scope) : AudioObjectPropertyScope{kAudioObjectPropertyScopeWildcard};
            if (a.op) {
                if (*a.op == "get") {
                    f.operation = Fault::Operation::get;
                } else if (*a.op == "set") {
                    f.operation = Fault::Operation::set;
                } else if (*a.op != "any") {
                    fail("--op is get, set or any", 64);
                }
            }
        } else if (kind == "rate-lag" && p.size() == 4) {
            f.kind = Fault::Kind::configurationLag;
            f.target = p[2];
            long long ms = integer(p[3], "milliseconds");
            // Ten minutes at most. Checking the signed value first also makes the narrowing to 32
            // bits below exact, with no negative number wrapping into a long lag.
            if (ms < 0 || ms > 600'000) {
                fail("the lag is 0 to 600000 ms", 64);
            }
            f.lagMS = static_cast<std::uint32_t>(ms);
        } else if (kind == "rate-never" && p.size() == 3) {
            f.kind = Fault::Kind::configurationNever;
            f.target = p[2];
        } else if (kind == "default-output-ignored" && p.size() == 2) {
            f.kind = Fault::Kind::defaultOutputIgnored;
        } else if (kind == "default-output-lag" && p.size() == 3) {
            f.kind = Fault::Kind::defaultOutputLag;
            long long ms = integer(p[2], "milliseconds");
            if (ms < 0 || ms > 600'000) {
                fail("the lag is 0 to 600000 ms", 64);
            }
            f.lagMS = static_cast<std::uint32_t>(ms);
        } else if (kind == "default-output-redirect" && p.size() == 3) {
            f.kind = Fault::Kind::defaultOutputRedirected;
            f.redirectUID = p[2];
        } else if (kind == "remove-device" && p.size() == 3) {
            f.kind = Fault::Kind::deviceRemoved;
            f.target = p[2];
        } else if (kind == "destroy-fails" && (p.size() == 3 || p.size() == 4)) {
            f.kind = Fault::Kind::ioProcDestroyFails;
            f.target = p[2];
            // The status is optional for this kind alone: four words include one, three words use
            // the illegal-operation error.
            f.status = p.size() == 4 ? statusOf(p[3]) : kAudioHardwareIllegalOperationError;
        } else {
            fail("unknown fault or wrong arguments: " + kind, 64);
        }
        check(client_.injectFault(f), "injecting the fault");
        return 0;
    }

private:
    AudioHardwareClient client_;
};

// Returns the usage status instead of throwing, so main can use it before its try block. The text
// goes to standard error and keeps standard output for results.
int usage() {
    std::fprintf(stderr,
                 "usage: jorvale-audioctl [--socket PATH] [--no-start] COMMAND ...\n"
                 "commands: list, properties, get, set, default-output, default-input, play, record, watch, fault, "
                 "metrics, taps, tap\n");
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    // Writing to a connection or pipe whose other end has closed then returns an error instead of
    // killing the process, so the tool can still report the failure and choose its exit status.
    std::signal(SIGPIPE, SIG_IGN);
    AudioHardwareClient::Options options;
    int i = 1;
    // Reads the options for the connection, which must stand before the command. The first other
    // word ends the loop and is taken as the command. A final "--socket" without a path also ends
    // it, and parseArgs then refuses it as an unknown option.
    for (; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "--socket" && i + 1 < argc) {
            options.socketPath = argv[++i];
        } else if (s == "--no-start") {
            options.startServer = false;
        } else {
            break;
        }
    }
    if (i >= argc) {
        return usage();
    }
    const std::string command = argv[i];
    try {
        // Parsed before the Tool exists, so a mistyped option is reported without contacting or
        // starting a server. Parsing starts at the command word itself, which makes it
        // positional[0].
        Args args = parseArgs(argc, argv, i);
        Tool tool(options);
        if (command == "list") {
            return tool.list();
        }
        // properties and taps do not receive the parsed words, so their number is checked here and
        // a mismatch falls through to the usage text. The other commands that take arguments check
        // them on their own.
        if (command == "properties" && args.positional.size() == 2) {
            return tool.properties(args.positional[1]);
        }
        if (command == "get") {
            return tool.get(args);
        }
        if (command == "set") {
            return tool.set(args);
        }
        if (command == "default-output") {
            return tool.defaultDevice(args, kAudioHardwarePropertyDefaultOutputDevice);
        }
        if (command == "default-input") {
            return tool.defaultDevice(args, kAudioHardwarePropertyDefaultInputDevice);
        }
        if (command == "play") {
            return tool.play(args);
        }
        if (command == "record") {
            return tool.record(args);
        }
        if (command == "watch") {
            return tool.watch(args);
        }
        if (command == "fault") {
            return tool.fault(args);
        }
        if (command == "metrics") {
            return tool.metrics(args);
        }
        if (command == "taps" && args.positional.size() == 1) {
            return tool.taps();
        }
        if (command == "tap") {
            return tool.tap(args);
        }
        return usage();
    } catch (const Failure& f) {
        // Errors go to standard error under the tool's name, and the exit status is the one chosen
        // where the failure arose: 1, 64 or 69.
        std::fprintf(stderr, "jorvale-audioctl: %s\n", f.message.c_str());
        return f.code;
    } catch (const std::exception& e) {
        // Reached by errors of the standard library, such as a failed rename or a lack of memory.
        // They carry no exit status of their own and end with the general 1.
        std::fprintf(stderr, "jorvale-audioctl: %s\n", e.what());
        return 1;
    }
}
