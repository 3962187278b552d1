/*
 * Sends each message to syslog and, if the environment asks for it, to a file. Log::write()
 * escapes the text once and uses it for both, syslog first, so a file problem does not cost the
 * syslog entry. A single process-wide LogFile, guarded by its mutex, holds the descriptor that all
 * Log objects share.
 */
#include "Platform/Foundation/Log.h"

#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace jorvale::platform {

namespace {

int syslogPriority(LogLevel level) {
    switch (level) {
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    }
    // Reached only by a value outside the enumeration, which is treated as the default level, as
    // in logLevelName().
    return LOG_NOTICE;
}

// One line per message: line breaks (and NULs, which would cut the syslog text) become their escapes. Backslashes stay as they are.
void appendEscaped(std::string& out, std::string_view message) {
    for (char c : message) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
}

// tm counts months from 0 and years from 1900, hence the additions. Milliseconds are truncated and
// padded: 45,600,000 ns prints as .045.
std::string timestamp() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    ::gmtime_r(&ts.tv_sec, &utc);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ts.tv_nsec / 1'000'000);
    return buffer;
}

// The log file named by JORVALE_LOG_FILE, opened once per path and kept open.
class LogFile {
public:
    // The lock covers both switching files and the whole write loop, so threads can neither mix
    // their lines nor close the descriptor under each other.
    void append(const std::string& path, const std::string& line) {
        std::lock_guard lock(mutex_);
        if (path != path_) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            // Stored even when open() failed: later messages for the same path then return at the
            // check below without trying again, until a different path is named.
            path_ = path;
        }
        if (fd_ < 0) return;
        const char* data = line.data();
        std::size_t size = line.size();
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Other write errors drop the rest of the line silently, as a logger has nowhere
                // to report them.
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

private:
    std::mutex mutex_;
    std::string path_;
    int fd_ = -1;
};

LogFile& logFile() {
    static LogFile* file = new LogFile(); // never destroyed: logging may happen during exit
    return *file;
}

} // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    }
    return "notice";
}

Log::Log(std::string subsystem, std::string category) : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Log::write(LogLevel level, std::string_view message) const {
    try {
        std::string escaped;
        escaped.reserve(message.size());
        appendEscaped(escaped, message);
        static std::once_flag opened;
        // A null identity makes syslog use the program's name. call_once keeps threads logging for
        // the first time from running openlog() more than once.
        std::call_once(opened, [] { ::openlog(nullptr, LOG_PID, LOG_USER); });
        ::syslog(syslogPriority(level), "%s %s: %s", subsystem_.c_str(), category_.c_str(), escaped.c_str());

        // Looked up for every message, so a changed variable takes effect with the next one.
        const char* path = std::getenv("JORVALE_LOG_FILE");
        if (!path || !*path) return;
        std::string line;
        // The 80 leaves room for the time stamp, program name, process ID, level and separators; a
        // longer line merely reallocates.
        line.reserve(escaped.size() + subsystem_.size() + category_.size() + 80);
        line += timestamp();
        line += ' ';
        line += program_invocation_short_name;
        line += '[';
        line += std::to_string(::getpid());
        line += "] ";
        line += logLevelName(level);
        line += ' ';
        line += subsystem_;
        line += ' ';
        line += category_;
        line += ": ";
        line += escaped;
        line += '\n';
        // Handed over as one finished string, so the pieces of a line cannot be separated by
        // another thread's.
        logFile().append(path, line);
    } catch (...) {
        // Logging must never take the caller down (out of memory while formatting).
    }
}

} // namespace jorvale::platform
