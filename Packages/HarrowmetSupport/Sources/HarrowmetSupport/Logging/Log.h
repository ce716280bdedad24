#pragma once

// The programs' logging front end. Every message goes to one process-wide sink: journald by default,
// stderr for --foreground, a capturing sink in tests. Messages are single texts built by the caller;
// control characters and line breaks in them are escaped before any sink sees them, so text taken
// from the system (a file name, a process name) can never forge a second log line.
//
// Never put a secret in a message: pass it through Redacted::secret, and identifiers, paths and
// errors through the other Redacted functions.

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harrowmet {

enum class LogCategory { app, ui, policy, storage, network, endpointSecurity, activity, ai, ipc };

/// Every category, in declaration order.
inline constexpr std::array<LogCategory, 9> allLogCategories{
    LogCategory::app,      LogCategory::ui,       LogCategory::policy, LogCategory::storage, LogCategory::network,
    LogCategory::endpointSecurity, LogCategory::activity, LogCategory::ai, LogCategory::ipc};

/// The category's raw value: its case name ("endpointSecurity").
std::string_view rawValue(LogCategory category);
/// The category whose raw value is exactly `rawValue` (case-sensitive); none for any other text.
std::optional<LogCategory> logCategory(std::string_view rawValue);

enum class LogLevel { debug, info, notice, warning, error, fault };

std::string_view levelName(LogLevel level);

/// The journald (syslog) priority a level is written at. warning and error share LOG_ERR: they
/// differ only at the call site. debug 7, info 6, notice 5, warning 3, error 3, fault 2.
int journalPriority(LogLevel level);

/// Where log entries go. Implementations must be safe to call from any thread. They receive the
/// message already escaped (see escapedLogText).
class LogSink {
public:
    virtual ~LogSink() = default;
    /// Whether entries at this level and category are kept; the front end tests this before doing
    /// any work for an error's details or a lazily built message.
    virtual bool isEnabled(LogLevel level, LogCategory category) const = 0;
    virtual void write(LogLevel level, LogCategory category, std::string_view message) = 0;
};

/// Writes to journald through sd_journal_sendv: MESSAGE, PRIORITY (journalPriority),
/// SUBSYSTEM=com.qemtor.harrowmet, CATEGORY=<raw value> and SYSLOG_IDENTIFIER (the program name).
///
/// A journal that stops reading blocks its writers, and a caller such as the fanotify responder
/// must never wait on it: entries go to a bounded queue that a thread of the sink sends. When the
/// queue is full an entry is dropped and counted; the count goes out as a line of its own
/// ("N log entries dropped") before the next entry sent.
class JournaldLogSink final : public LogSink {
public:
    using Sender = std::function<void(const std::vector<std::string>& fields)>;

    /// Levels whose priority is less urgent than `minimum` are off (debug is off by default, as in
    /// the system log, which keeps debug entries only on request). `send` replaces the journal in tests.
    explicit JournaldLogSink(LogLevel minimum = LogLevel::info, std::size_t capacity = 4096, Sender send = {});
    /// Sends what is queued, then stops the sending thread.
    ~JournaldLogSink() override;
    JournaldLogSink(const JournaldLogSink&) = delete;
    JournaldLogSink& operator=(const JournaldLogSink&) = delete;

    bool isEnabled(LogLevel level, LogCategory category) const override;
    void write(LogLevel level, LogCategory category, std::string_view message) override;
    /// Waits until every queued entry was sent, for at most `timeout`; false when time ran out.
    bool flush(std::chrono::milliseconds timeout);

    /// The journal fields sent for an entry, each "NAME=value".
    static std::vector<std::string> fields(LogLevel level, LogCategory category, std::string_view message);

private:
    struct Queue;
    int maximumPriority_;
    std::unique_ptr<Queue> queue_;
};

/// One line per entry on a file descriptor (stderr unless told): "<level> [<category>] <message>".
/// Each line goes out in one write so concurrent entries never interleave.
class StderrLogSink final : public LogSink {
public:
    explicit StderrLogSink(LogLevel minimum = LogLevel::debug, int fd = 2);
    bool isEnabled(LogLevel level, LogCategory category) const override;
    void write(LogLevel level, LogCategory category, std::string_view message) override;

    /// The line written for an entry, with its trailing newline.
    static std::string line(LogLevel level, LogCategory category, std::string_view message);

private:
    int maximumPriority_;
    int fd_;
};

/// Escapes a message for a text log: backslash becomes "\\"; "\n", "\r" and "\t" their C escapes;
/// every other C0 control and DEL "\xNN"; C1 controls, U+2028 and U+2029 "\u{NNNN}"; a byte that is
/// not part of valid UTF-8 "\xNN". Everything else is kept as it is. The result is valid UTF-8 on
/// one line.
std::string escapedLogText(std::string_view message);

/// An error type of ours implements this to say which domain and code logs show for it (see
/// Redacted::errorDetails). The description shown is what(). For example:
///     class SecretsError : public std::exception, public LoggableError { ... };
/// with domain "harrowmet.secrets" and the failing call's status as code. Domains are
/// "harrowmet.<area>"; codes are the error's case or the status it carries, stable across releases.
class LoggableError {
public:
    virtual ~LoggableError() = default;
    /// A stable name for the error's family, e.g. "harrowmet.storage".
    virtual std::string errorDomain() const = 0;
    virtual std::int64_t errorCode() const = 0;
    /// Why it failed, when that says more than the description.
    virtual std::optional<std::string> failureReason() const { return std::nullopt; }
    /// The error that caused this one, if any.
    virtual std::exception_ptr underlyingError() const { return nullptr; }
};

class Log {
public:
    static constexpr std::string_view subsystem = "com.qemtor.harrowmet";

    explicit Log(LogCategory category) : category_(category) {}

    /// The shared logger of each category, made once on first use.
    static const Log& app();
    static const Log& ui();
    static const Log& policy();
    static const Log& storage();
    static const Log& network();
    static const Log& endpointSecurity();
    static const Log& activity();
    static const Log& ai();
    static const Log& ipc();

    LogCategory category() const { return category_; }
    bool isEnabled(LogLevel level) const;

    // The message is built by the caller before the call. For a costly message, pass a callable
    // returning it instead: it is called only when the level is on.
    void debug(std::string_view message) const { write(LogLevel::debug, message); }
    void info(std::string_view message) const { write(LogLevel::info, message); }
    void notice(std::string_view message) const { write(LogLevel::notice, message); }
    void warning(std::string_view message) const { write(LogLevel::warning, message); }
    void error(std::string_view message) const { write(LogLevel::error, message); }
    void fault(std::string_view message) const { write(LogLevel::fault, message); }

    template <class F>
        requires std::invocable<F&>
    void debug(F&& makeMessage) const { writeLazily(LogLevel::debug, makeMessage); }
    template <class F>
        requires std::invocable<F&>
    void info(F&& makeMessage) const { writeLazily(LogLevel::info, makeMessage); }
    template <class F>
        requires std::invocable<F&>
    void notice(F&& makeMessage) const { writeLazily(LogLevel::notice, makeMessage); }
    template <class F>
        requires std::invocable<F&>
    void warning(F&& makeMessage) const { writeLazily(LogLevel::warning, makeMessage); }
    template <class F>
        requires std::invocable<F&>
    void error(F&& makeMessage) const { writeLazily(LogLevel::error, makeMessage); }
    template <class F>
        requires std::invocable<F&>
    void fault(F&& makeMessage) const { writeLazily(LogLevel::fault, makeMessage); }

    /// "<message>: <dynamic type name> — <Redacted::errorDetails(error)>" at the error level; nothing
    /// about the error is computed when that level is off.
    void error(std::string_view message, const std::exception& error) const;
    /// The same for a caught exception held as a pointer; one that is not a std::exception is
    /// written as "<message>: unknown error"; none as the message alone.
    void error(std::string_view message, const std::exception_ptr& error) const;

    /// Replaces the process-wide sink (none restores journald). Safe while other threads log;
    /// an entry being written finishes on the sink it started with.
    static void setSink(std::shared_ptr<LogSink> sink);
    static std::shared_ptr<LogSink> sink();

    friend bool operator==(const Log&, const Log&) = default;

private:
    void write(LogLevel level, std::string_view message) const;
    template <class F>
    void writeLazily(LogLevel level, F& makeMessage) const {
        std::shared_ptr<LogSink> target = sink();
        if (!target->isEnabled(level, category_)) return;
        const auto& message = makeMessage();
        deliver(*target, level, std::string_view(message));
    }
    void deliver(LogSink& target, LogLevel level, std::string_view message) const;

    LogCategory category_;
};

/// Text for log messages that names a secret, an identifier, a path or an error without showing
/// what must not be shown. Counts are in user-perceived characters (extended grapheme clusters).
/// None of these fails; bytes that are not valid UTF-8 count as U+FFFD each.
namespace Redacted {
/// "<empty>" for an empty secret; otherwise its first `visiblePrefix` characters, "…(", its length
/// in characters, ")".
std::string secret(std::string_view secret, std::size_t visiblePrefix);
/// The first and last `keeping` characters around "***"; "***" alone when the identifier has no
/// more than 2·keeping characters; empty for an empty identifier.
std::string abbreviatedIdentifier(std::string_view identifier, std::size_t keeping);
/// "…/<last component>#<stableHash of the folders above it, joined with "/">"; "/" for a path
/// without components. The hash runs over the path's own bytes.
std::string path(std::string_view path);
/// The error's what(), line breaks replaced by spaces, cut to 200 characters (then "…").
std::string describe(const std::exception& error);
/// "domain=<d> code=<c> description=<what(), ≤400 chars>[ reason=<≤200 chars>][ underlying=<d>/<c>]".
///
/// Domain and code: a LoggableError gives its own (and its failure reason and underlying error);
/// a std::system_error (std::filesystem::filesystem_error too) gives its category's name and its
/// code value; any other exception gives its dynamic type name and code 0. The underlying error is
/// the LoggableError's underlyingError(), else the exception nested by std::nested_exception; only
/// its domain and code are shown.
std::string errorDetails(const std::exception& error);

/// 32-bit FNV-1a over the bytes, in lower-case hexadecimal without leading zeros.
std::string stableHash(std::string_view text);
/// Each character whose first scalar is a line break (LF, VT, FF, CR, NEL, U+2028, U+2029) becomes
/// one space; a CR LF pair, being one character, becomes one space.
std::string replacingNewlines(std::string_view text);
/// The text unchanged when it has at most `limit` characters, else its first `limit` and "…".
std::string bounded(std::string_view text, std::size_t limit);
}  // namespace Redacted

/// The demangled name of an exception's dynamic type ("harrowmet::SQLiteError").
std::string dynamicTypeName(const std::exception& error);

}  // namespace harrowmet
