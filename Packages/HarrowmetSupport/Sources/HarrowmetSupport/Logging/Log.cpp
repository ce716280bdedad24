#include "HarrowmetSupport/Logging/Log.h"

#include <cxxabi.h>
#include <errno.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "HarrowmetSupport/Logging/Utf8Scan.h"

namespace harrowmet {

namespace {

constexpr std::array<std::string_view, 9> categoryNames{"app",      "ui",       "policy", "storage", "network",
                                                        "endpointSecurity", "activity", "ai", "ipc"};

std::atomic<std::shared_ptr<LogSink>>& currentSink() {
    static std::atomic<std::shared_ptr<LogSink>> sink{std::make_shared<JournaldLogSink>()};
    return sink;
}

void appendHexByte(std::string& out, unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(digits[(value >> 4) & 0xF]);
    out.push_back(digits[value & 0xF]);
}

}  // namespace

std::string_view rawValue(LogCategory category) { return categoryNames.at(static_cast<std::size_t>(category)); }

std::optional<LogCategory> logCategory(std::string_view raw) {
    for (const LogCategory category : allLogCategories) {
        if (rawValue(category) == raw) return category;
    }
    return std::nullopt;
}

std::string_view levelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::warning: return "warning";
        case LogLevel::error: return "error";
        case LogLevel::fault: return "fault";
    }
    return "unknown";
}

int journalPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return 7;    // LOG_DEBUG
        case LogLevel::info: return 6;     // LOG_INFO
        case LogLevel::notice: return 5;   // LOG_NOTICE, the system log's default type
        case LogLevel::warning: return 3;  // LOG_ERR, like error
        case LogLevel::error: return 3;    // LOG_ERR
        case LogLevel::fault: return 2;    // LOG_CRIT
    }
    return 3;
}

std::string escapedLogText(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    std::size_t at = 0;
    while (at < message.size()) {
        const logging_detail::Utf8Step step = logging_detail::utf8StepAt(message, at);
        const char32_t c = step.scalar;
        if (!step.valid) {
            appendHexByte(out, static_cast<unsigned>(c));
        } else if (c == U'\\') {
            out += "\\\\";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            appendHexByte(out, static_cast<unsigned>(c));
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%04X}", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out.append(message.substr(at, step.length));
        }
        at += step.length;
    }
    return out;
}

// MARK: - Sinks

JournaldLogSink::JournaldLogSink(LogLevel minimum) : maximumPriority_(journalPriority(minimum)) {}

bool JournaldLogSink::isEnabled(LogLevel level, LogCategory) const {
    return journalPriority(level) <= maximumPriority_;
}

std::vector<std::string> JournaldLogSink::fields(LogLevel level, LogCategory category, std::string_view message) {
    std::vector<std::string> result;
    result.reserve(5);
    result.push_back("MESSAGE=" + std::string(message));
    result.push_back("PRIORITY=" + std::to_string(journalPriority(level)));
    result.push_back("SUBSYSTEM=" + std::string(Log::subsystem));
    result.push_back("CATEGORY=" + std::string(rawValue(category)));
    result.push_back("SYSLOG_IDENTIFIER=" + std::string(program_invocation_short_name));
    return result;
}

void JournaldLogSink::write(LogLevel level, LogCategory category, std::string_view message) {
    const std::vector<std::string> entry = fields(level, category, message);
    std::array<iovec, 5> vectors{};
    for (std::size_t i = 0; i < entry.size() && i < vectors.size(); ++i) {
        vectors[i].iov_base = const_cast<char*>(entry[i].data());
        vectors[i].iov_len = entry[i].size();
    }
    // A journal that cannot be reached loses the entry; logging never fails its caller.
    (void)sd_journal_sendv(vectors.data(), static_cast<int>(entry.size()));
}

StderrLogSink::StderrLogSink(LogLevel minimum, int fd) : maximumPriority_(journalPriority(minimum)), fd_(fd) {}

bool StderrLogSink::isEnabled(LogLevel level, LogCategory) const { return journalPriority(level) <= maximumPriority_; }

std::string StderrLogSink::line(LogLevel level, LogCategory category, std::string_view message) {
    std::string text;
    text.reserve(message.size() + 32);
    text += levelName(level);
    text += " [";
    text += rawValue(category);
    text += "] ";
    text += message;
    text += '\n';
    return text;
}

void StderrLogSink::write(LogLevel level, LogCategory category, std::string_view message) {
    const std::string text = line(level, category, message);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// MARK: - Log

#define HARROWMET_SHARED_LOG(name)                      \
    const Log& Log::name() {                            \
        static const Log shared{LogCategory::name};     \
        return shared;                                  \
    }
HARROWMET_SHARED_LOG(app)
HARROWMET_SHARED_LOG(ui)
HARROWMET_SHARED_LOG(policy)
HARROWMET_SHARED_LOG(storage)
HARROWMET_SHARED_LOG(network)
HARROWMET_SHARED_LOG(endpointSecurity)
HARROWMET_SHARED_LOG(activity)
HARROWMET_SHARED_LOG(ai)
HARROWMET_SHARED_LOG(ipc)
#undef HARROWMET_SHARED_LOG

void Log::setSink(std::shared_ptr<LogSink> sink) {
    if (!sink) sink = std::make_shared<JournaldLogSink>();
    currentSink().store(std::move(sink));
}

std::shared_ptr<LogSink> Log::sink() { return currentSink().load(); }

bool Log::isEnabled(LogLevel level) const { return sink()->isEnabled(level, category_); }

void Log::write(LogLevel level, std::string_view message) const {
    std::shared_ptr<LogSink> target = sink();
    if (!target->isEnabled(level, category_)) return;
    deliver(*target, level, message);
}

void Log::deliver(LogSink& target, LogLevel level, std::string_view message) const {
    // Sinks are outside code as far as the caller is concerned: a failing one never fails the caller.
    try {
        target.write(level, category_, escapedLogText(message));
    } catch (...) {
    }
}

void Log::error(std::string_view message, const std::exception& error) const {
    std::shared_ptr<LogSink> target = sink();
    if (!target->isEnabled(LogLevel::error, category_)) return;
    std::string text;
    try {
        text.append(message);
        text += ": ";
        text += dynamicTypeName(error);
        text += " \u2014 ";
        text += Redacted::errorDetails(error);
    } catch (...) {
        return;
    }
    deliver(*target, LogLevel::error, text);
}

std::string dynamicTypeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || demangled == nullptr) return mangled;
    std::string name(demangled);
    std::free(demangled);
    return name;
}

}  // namespace harrowmet
