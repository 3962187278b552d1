/*
 * Carries one file error code as an exception and turns it into a fixed English sentence on
 * demand.
 */
#pragma once
// The platform's file errors as the diagnostics code reports them: a code and its localized description.

#include <exception>
#include <string>

namespace jorvale {

class DiagnosticFileError : public std::exception {
public:
    enum class Code : int {
        fileNoSuchFile = 4,
        fileWriteUnknown = 512,
        fileWriteInvalidFileName = 514,
        fileWriteOutOfSpace = 640,
    };

    explicit DiagnosticFileError(Code code) : code_(code) {}

    Code code() const { return code_; }
    // Returns string literals, so the pointer outlives the exception. The escapes spell a UTF-8
    // apostrophe; a hex digit right after one would be read as part of it.
    const char* what() const noexcept override {
        switch (code_) {
        case Code::fileNoSuchFile: return "The file doesn\xE2\x80\x99t exist.";
        case Code::fileWriteUnknown: return "The file couldn\xE2\x80\x99t be saved.";
        case Code::fileWriteInvalidFileName: return "The file couldn\xE2\x80\x99t be saved because the file name is invalid.";
        case Code::fileWriteOutOfSpace: return "The file couldn\xE2\x80\x99t be saved because there isn\xE2\x80\x99t enough space.";
        }
        // Reached only by a value cast into Code from outside the enumerators.
        return "The file couldn\xE2\x80\x99t be saved.";
    }

private:
    Code code_;
};

} // namespace jorvale
