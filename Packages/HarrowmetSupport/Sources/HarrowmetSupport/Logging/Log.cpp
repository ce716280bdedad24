/*
 * Carries a log message from the caller to the process-wide sink. A Log takes its own reference to
 * the current sink, asks it whether the level is on, escapes the text and hands it over,
 * swallowing what the sink throws. The journald sink only queues the entry under a mutex, and its
 * own thread sends it later; the stderr sink writes on the calling thread. Replacing the sink
 * swaps one locked pointer, so an old sink lives until its last user lets go.
 */
#include "HarrowmetSupport/Logging/Log.h"

#include <cxxabi.h>
#include <errno.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "HarrowmetSupport/Logging/LogTime.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"

namespace harrowmet {

namespace {

// rawValue indexes this table by the enumerator's value, so the order must match LogCategory:
// endpointSecurity is 5 and finds the sixth name.
constexpr std::array<std::string_view, 9> categoryNames{"app",      "ui",       "policy", "storage", "network",
                                                        "endpointSecurity", "activity", "ai", "ipc"};

std::shared_ptr<JournaldLogSink> makeDefaultSink() {
    // The last lines before an exit are often the ones that matter: at exit the newest default
    // sink gets a moment to send its queue. Never destroyed, as exit handlers may still log.
    struct LastDefault {
        std::mutex mutex;
        // Weak, so this record does not keep a replaced sink and its thread alive.
        std::weak_ptr<JournaldLogSink> sink;
    };
    static auto* last = new LastDefault;
    // The static initialiser runs once, so making further default sinks does not register further
    // exit handlers.
    static const bool registered = [] {
        std::atexit([] {
            std::shared_ptr<JournaldLogSink> pending;
            {
                std::lock_guard lock(last->mutex);
                pending = last->sink.lock();
            }
            // Called after the lock is released, and it gives up after 500 ms, so a blocked
            // journal cannot hold this wait open.
            if (pending) pending->flush(std::chrono::milliseconds(500));
        });
        return true;
    }();
    (void)registered;
    auto sink = std::make_shared<JournaldLogSink>();
    std::lock_guard lock(last->mutex);
    last->sink = sink;
    return sink;
}

/// The process-wide sink. A plain lock: held only to copy or swap the pointer.
struct CurrentSink {
    std::mutex mutex;
    std::shared_ptr<LogSink> sink;
};

CurrentSink& currentSink() {
    // Never destroyed, so that code running during exit can still log.
    static auto* current = new CurrentSink{{}, makeDefaultSink()};
    return *current;
}

// Expects a value below 0x100, as only two digits are written: 0x1B gives "\x1b".
void appendHexByte(std::string& out, unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(digits[(value >> 4) & 0xF]);
    out.push_back(digits[value & 0xF]);
}

}  // namespace

// A value outside the nine categories makes at() throw std::out_of_range instead of reading past
// the table.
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

// Smaller numbers are more urgent, and the sinks keep a level when its number is at most that of
// their minimum. With a minimum of notice (5), info (6) is off and warning (3) is on.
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
        // The step's length moves the scan on, so it must be at least 1 for the loop to end.
        const logging_detail::Utf8Step step = logging_detail::utf8StepAt(message, at);
        const char32_t c = step.scalar;
        if (!step.valid) {
            appendHexByte(out, static_cast<unsigned>(c));
        } else if (c == U'\\') {
            // Doubling keeps the escapes unambiguous: a backslash and an n in the message come out
            // as "\\n", a real line break as "\n".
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

struct JournaldLogSink::Queue {
    struct Entry {
        LogLevel level;
        LogCategory category;
        std::string message;
    };

    std::size_t capacity;
    Sender send;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Entry> entries;
    std::uint64_t dropped = 0;
    // True while a batch is out of the queue but not yet sent. flush needs it, since entries is
    // already empty by then.
    bool sending = false;
    bool stopping = false;
    std::thread sender;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // The predicate is tested under the lock before sleeping, so entries queued before the
            // thread first waits are not missed.
            changed.wait(lock, [this] { return stopping || !entries.empty() || dropped > 0; });
            if (entries.empty() && dropped == 0) return;  // stopping with nothing left
            std::deque<Entry> batch;
            // Taking the whole queue leaves writers the full capacity again while the batch is
            // sent, so up to twice the capacity can be held in memory.
            batch.swap(entries);
            const std::uint64_t lost = std::exchange(dropped, 0);
            sending = true;
            // Sending may block, and writers need this mutex, so it must not be held during
            // delivery.
            lock.unlock();
            // The count goes out ahead of the batch, although the lost entries came after it:
            // drops begin only once the queue is full.
            if (lost > 0) {
                deliver(LogLevel::error, LogCategory::app, std::to_string(lost) + " log entries dropped");
            }
            for (const Entry& entry : batch) deliver(entry.level, entry.category, entry.message);
            lock.lock();
            sending = false;
            // Wakes all waiters because several threads may be in flush on this same condition.
            changed.notify_all();
        }
    }

    void deliver(LogLevel level, LogCategory category, std::string_view message) {
        // Building the fields is inside the try as well; an exception leaving the sender thread
        // would terminate the process.
        try {
            send(fields(level, category, message));
        } catch (...) {
            // A journal that cannot take the entry loses it; logging never fails.
        }
    }
};

namespace {

void sendToJournal(const std::vector<std::string>& entry) {
    std::array<iovec, 8> vectors{};
    // Fields past the eighth are left out; fields() makes five.
    const std::size_t count = std::min(entry.size(), vectors.size());
    for (std::size_t i = 0; i < count; ++i) {
        // iov_base is not const, hence the cast. The vectors point into the entry's strings, which
        // must stay alive until the call returns.
        vectors[i].iov_base = const_cast<char*>(entry[i].data());
        vectors[i].iov_len = entry[i].size();
    }
    (void)sd_journal_sendv(vectors.data(), static_cast<int>(count));
}

}  // namespace

JournaldLogSink::JournaldLogSink(LogLevel minimum, std::size_t capacity, Sender send)
    : maximumPriority_(journalPriority(minimum)), queue_(std::make_unique<Queue>()) {
    // A capacity of zero would refuse every entry, so it becomes 1.
    queue_->capacity = std::max<std::size_t>(capacity, 1);
    queue_->send = send ? std::move(send) : Sender(sendToJournal);
    // Started last, since run() uses the members set above. The raw pointer stays valid because
    // the destructor joins the thread before the queue is freed.
    queue_->sender = std::thread([queue = queue_.get()] { queue->run(); });
}

JournaldLogSink::~JournaldLogSink() {
    {
        // Setting the flag under the mutex keeps the sender from missing it between testing its
        // predicate and going to sleep.
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->changed.notify_all();
    // Has no time limit: it waits until everything queued has been handed to the send function.
    queue_->sender.join();
}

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
    {
        std::lock_guard lock(queue_->mutex);
        // A full queue loses the new entry, not an older one, and the caller returns without
        // waiting.
        if (queue_->entries.size() >= queue_->capacity) {
            ++queue_->dropped;
            return;
        }
        queue_->entries.push_back({level, category, std::string(message)});
    }
    queue_->changed.notify_one();
}

bool JournaldLogSink::flush(std::chrono::milliseconds timeout) {
    // Looks at the queue as a whole, so entries that other threads add meanwhile prolong the wait.
    // After a timeout the remaining entries stay queued and are still sent.
    std::unique_lock lock(queue_->mutex);
    return queue_->changed.wait_for(lock, timeout, [this] {
        return queue_->entries.empty() && queue_->dropped == 0 && !queue_->sending;
    });
}

StderrLogSink::StderrLogSink(LogLevel minimum, int fd) : maximumPriority_(journalPriority(minimum)), fd_(fd) {}

bool StderrLogSink::isEnabled(LogLevel level, LogCategory) const { return journalPriority(level) <= maximumPriority_; }

std::string StderrLogSink::line(LogLevel level, LogCategory category, std::string_view message) {
    std::string text;
    // The text around the message takes at most 28 characters, with "warning" and
    // "endpointSecurity", so 32 avoids a second allocation.
    text.reserve(message.size() + 32);
    text += levelName(level);
    text += " [";
    text += rawValue(category);
    text += "] ";
    text += message;
    text += '\n';
    return text;
}

std::string logTimePrefix(const struct timespec& at) {
    std::tm local{};
    const std::time_t seconds = at.tv_sec;
    // The zero date stands when localtime_r cannot convert the time.
    char text[48] = "0000-00-00 00:00:00";
    if (::localtime_r(&seconds, &local)) std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    char milliseconds[8];
    // Nanoseconds are cut, not rounded: 987,654,321 gives ".987 ".
    std::snprintf(milliseconds, sizeof(milliseconds), ".%03ld ", static_cast<long>(at.tv_nsec / 1'000'000) % 1000);
    return std::string(text) + milliseconds;
}

void StderrLogSink::write(LogLevel level, LogCategory category, std::string_view message) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::string text = logTimePrefix(now) + line(level, category, message);
    std::size_t done = 0;
    while (done < text.size()) {
        // A short write continues from where it stopped and an interrupted one is retried; any
        // other failure drops the rest of the line.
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
// The argument names both the function and the enumerator, so they must be spelled alike. A new
// category also needs its place in allLogCategories and categoryNames.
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
    // Callers use the result of sink() without a null test, so an empty pointer must never be
    // stored.
    if (!sink) sink = makeDefaultSink();
    CurrentSink& current = currentSink();
    std::lock_guard lock(current.mutex);
    current.sink.swap(sink);
    // The previous sink, now in `sink`, is released after the lock (its destructor may wait for its queue).
}

std::shared_ptr<LogSink> Log::sink() {
    CurrentSink& current = currentSink();
    std::lock_guard lock(current.mutex);
    // Returns a copy, which keeps the sink alive for the caller even if setSink replaces it
    // meanwhile.
    return current.sink;
}

bool Log::isEnabled(LogLevel level) const { return sink()->isEnabled(level, category_); }

void Log::write(LogLevel level, std::string_view message) const {
    // One reference serves both the test and the write, so a swap between them cannot send the
    // entry to a sink that was not asked.
    std::shared_ptr<LogSink> target = sink();
    if (!target->isEnabled(level, category_)) return;
    deliver(*target, level, message);
}

void Log::deliver(LogSink& target, LogLevel level, std::string_view message) const {
    // Sinks are outside code as far as the caller is concerned: a failing one never fails the caller.
    try {
        // Escaping happens inside the try, so running out of memory there loses the entry but does
        // not reach the caller.
        target.write(level, category_, escapedLogText(message));
    } catch (...) {
    }
}

void Log::error(std::string_view message, const std::exception& error) const {
    std::shared_ptr<LogSink> target = sink();
    if (!target->isEnabled(LogLevel::error, category_)) return;
    std::string text;
    // Describing the error can itself throw; the entry is then given up.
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

void Log::error(std::string_view message, const std::exception_ptr& error) const {
    if (!error) {
        // The parameter hides the member function of the same name, hence this->.
        this->error(message);
        return;
    }
    if (!isEnabled(LogLevel::error)) return;
    try {
        // Rethrowing is how the exception's type is recovered. Catching by reference keeps the
        // dynamic type that dynamicTypeName reads.
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        this->error(message, caught);
    } catch (...) {
        this->error(std::string(message) + ": unknown error");
    }
}

std::string dynamicTypeName(const std::exception& error) {
    // For a polymorphic reference typeid gives the type of the object itself, not std::exception.
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // A name that cannot be demangled is returned in its mangled form.
    if (status != 0 || demangled == nullptr) return mangled;
    std::string name(demangled);
    // __cxa_demangle allocates the buffer with malloc, so it is released with free once copied.
    std::free(demangled);
    return name;
}

}  // namespace harrowmet
