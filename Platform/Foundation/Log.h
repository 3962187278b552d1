#pragma once
// The unified log: Log(subsystem, category) with info, notice (the platform's default level) and error.
//
// Every message goes to syslog (journald collects it) as "<subsystem> <category>: <message>" under the
// program's name (info -> LOG_INFO, notice -> LOG_NOTICE, error -> LOG_ERR). When the environment variable JORVALE_LOG_FILE names a file,
// each message is also appended to it as one line:
//     <ISO-8601 UTC time> <program>[<pid>] <level> <subsystem> <category>: <message>
// with line breaks inside the message written as "\n" and "\r", so one message is one line. The file is
// created 0600 and opened with O_APPEND, so lines of several processes never tear.
//
// Thread-safe; a Log is a small value that may be copied and kept in a static. Writing never throws and
// never blocks on anything but the file or syslog; it is not for real-time threads.

#include <string>
#include <string_view>

namespace jorvale::platform {

enum class LogLevel { info, notice, error };

// "info", "notice", "error".
std::string_view logLevelName(LogLevel level);

class Log {
public:
    Log(std::string subsystem, std::string category);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    void info(std::string_view message) const { write(LogLevel::info, message); }
    void notice(std::string_view message) const { write(LogLevel::notice, message); }
    // The platform's default level.
    void log(std::string_view message) const { write(LogLevel::notice, message); }
    void error(std::string_view message) const { write(LogLevel::error, message); }

    void write(LogLevel level, std::string_view message) const;

private:
    std::string subsystem_;
    std::string category_;
};

} // namespace jorvale::platform
