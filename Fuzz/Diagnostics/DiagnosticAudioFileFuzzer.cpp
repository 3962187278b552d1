// Reads arbitrary bytes as the metadata blob of one recording part, as the database's audio listing does:
// nothing may crash or throw, and every blob that decodes must encode to a blob that decodes to the same
// part again (dates within rounding of their shift between 1970 and 2001) and is then a fixed point.
#include "Shared/Diagnostics/DiagnosticAudioFile.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

using jorvale::DiagnosticAudioFile;

namespace {

bool closeDates(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    const double scale = std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
    return std::fabs(a - b) <= scale * 1e-12;
}

bool samePart(DiagnosticAudioFile a, const DiagnosticAudioFile& b) {
    if (!closeDates(a.createdAt, b.createdAt) || !closeDates(a.finishedAt, b.finishedAt)) return false;
    a.createdAt = b.createdAt;
    a.finishedAt = b.finishedAt;
    return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view blob(reinterpret_cast<const char*>(data), size);
    std::optional<DiagnosticAudioFile> file;
    try {
        file = DiagnosticAudioFile::decodeJSON(blob);
    } catch (...) {
        std::abort(); // a damaged row must be skipped, never thrown out of the listing
    }
    if (!file) return 0;

    const std::string encoded = file->encodedJSON();
    const auto again = DiagnosticAudioFile::decodeJSON(encoded);
    if (!again || !samePart(*again, *file)) std::abort();
    const std::string reencoded = again->encodedJSON();
    const auto third = DiagnosticAudioFile::decodeJSON(reencoded);
    if (!third || !samePart(*third, *again)) std::abort();
    return 0;
}
