#pragma once
// A failure of the diagnostic database: domain "DiagnosticSQLite" and the connection's SQLite error code.

#include <exception>
#include <string>

namespace jorvale {

class DiagnosticSQLiteError : public std::exception {
public:
    static constexpr const char* kDomain = "DiagnosticSQLite";

    explicit DiagnosticSQLiteError(int code)
        : code_(code),
          description_("The operation couldn\xE2\x80\x99t be completed. (DiagnosticSQLite error " + std::to_string(code) + ".)") {}

    int code() const { return code_; }
    const char* domain() const { return kDomain; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    int code_;
    std::string description_;
};

} // namespace jorvale
