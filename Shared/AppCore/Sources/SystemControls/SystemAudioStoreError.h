#pragma once
// The one error of the controls library: a failed SQLite call (carrying SQLite's own message), an app-group
// container that cannot be reached, or a stored row or an argument that is not the expected value.

#include <stdexcept>
#include <string>

namespace jorvale {

class SystemAudioStoreError : public std::runtime_error {
public:
    enum class Kind { database, groupUnavailable, invalidRecord };

    static SystemAudioStoreError database(const std::string& message) { return {Kind::database, message}; }
    static SystemAudioStoreError groupUnavailable() { return {Kind::groupUnavailable, "无法访问 Jorvale 的共享数据。"}; }
    static SystemAudioStoreError invalidRecord() { return {Kind::invalidRecord, "无法读取 Jorvale 的共享数据。"}; }

    Kind kind() const { return kind_; }

private:
    SystemAudioStoreError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

    Kind kind_;
};

} // namespace jorvale
