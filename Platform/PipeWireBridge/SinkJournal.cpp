/*
 * Stores a SinkJournalRecord as a one-key JSON object and reads it back, so that an absent file
 * (nullopt) stays distinct from a record whose sink is unset (JSON null).
 */
#include "Platform/PipeWireBridge/SinkJournal.h"

#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"

namespace jorvale::platform::pipewire {

std::filesystem::path SinkJournal::defaultPath() {
    return Locations::applicationSupportDirectory() / "Jorvale" / "PipeWireBridge" / "default-sink.json";
}

std::optional<SinkJournalRecord> SinkJournal::load() const {
    const auto text = FileIO::readIfExists(file_);
    if (!text) {
        return std::nullopt;
    }
    // With exceptions off, bad syntax yields a discarded value, which is no object, so broken text
    // and a wrong shape end in the same error.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("originalSink")) {
        throw std::runtime_error("the journal " + file_.string() + " cannot be decoded");
    }
    const auto& original = json.at("originalSink");
    SinkJournalRecord record;
    if (original.is_string()) {
        record.originalSink = original.get<std::string>();
    } else if (!original.is_null()) {
        throw std::runtime_error("the journal " + file_.string() + " cannot be decoded");
    }
    return record;
}

void SinkJournal::save(const SinkJournalRecord& record) const {
    FileIO::createPrivateDirectory(file_.parent_path());
    nlohmann::json json = nlohmann::json::object();
    // An unset name is written as null, not left out, because load() refuses an object without the
    // key.
    json["originalSink"] = record.originalSink ? nlohmann::json(*record.originalSink) : nlohmann::json(nullptr);
    FileIO::writeAtomically(file_, json.dump(), 0600);
}

void SinkJournal::remove() const {
    std::error_code ec;
    // The error_code overload leaves ec clear for a missing file, so only real failures throw.
    std::filesystem::remove(file_, ec);
    if (ec) {
        throw FileIOError("remove", file_, ec);
    }
}

} // namespace jorvale::platform::pipewire
