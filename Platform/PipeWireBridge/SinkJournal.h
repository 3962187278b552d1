#pragma once
// The bridge's journal of the desktop sink it displaced: one JSON file {"originalSink": name or null},
// 0600 in a 0700 folder, replaced atomically, so a bridge or PipeWire that dies while the bridge's sink is
// the desktop's default leaves the name for the next run to restore.

#include <filesystem>
#include <optional>

#include "Platform/PipeWireBridge/DefaultSinkMirror.h"

namespace jorvale::platform::pipewire {

class SinkJournal {
public:
    explicit SinkJournal(std::filesystem::path file) : file_(std::move(file)) {}

    // "<application support>/Jorvale/PipeWireBridge/default-sink.json".
    static std::filesystem::path defaultPath();

    const std::filesystem::path& path() const noexcept { return file_; }

    // The record, nullopt when there is none. A file that cannot be read or decoded throws (it stays).
    std::optional<SinkJournalRecord> load() const;
    // Creates the private folder and replaces the file; throws FileIOError.
    void save(const SinkJournalRecord& record) const;
    // Removes the file (a missing one is fine); throws FileIOError.
    void remove() const;

private:
    std::filesystem::path file_;
};

} // namespace jorvale::platform::pipewire
