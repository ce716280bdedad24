#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace harrowmet {

/// The one error of the AI kit. `detail` texts are diagnostics for logs; `userMessageKey` is what the
/// user is shown.
class AIError : public std::exception {
public:
    enum class Case { notConfigured, missingAPIKey, unauthorized, rateLimited, network, invalidResponse, truncated,
                      providerMessage, busy, keyStoreUnavailable, plainHTTPRefused };

    static AIError notConfigured() { return AIError(Case::notConfigured); }
    static AIError missingAPIKey() { return AIError(Case::missingAPIKey); }
    static AIError unauthorized() { return AIError(Case::unauthorized); }
    static AIError rateLimited() { return AIError(Case::rateLimited); }
    static AIError network(std::string detail) { return AIError(Case::network, 0, std::move(detail)); }
    static AIError invalidResponse(std::string detail) { return AIError(Case::invalidResponse, 0, std::move(detail)); }
    static AIError truncated() { return AIError(Case::truncated); }
    /// As many questions as may run at once are running.
    static AIError busy() { return AIError(Case::busy); }
    /// The secrets store could not be read for the key.
    static AIError keyStoreUnavailable(std::string detail) {
        return AIError(Case::keyStoreUnavailable, 0, std::move(detail));
    }
    /// Plain http to a host other than this machine that the person has not confirmed.
    static AIError plainHTTPRefused() { return AIError(Case::plainHTTPRefused); }
    static AIError providerMessage(int status, std::string detail) {
        return AIError(Case::providerMessage, status, std::move(detail));
    }

    Case errorCase() const { return case_; }
    int status() const { return status_; }
    const std::string& detail() const { return detail_; }
    std::string_view userMessageKey() const;
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const AIError& a, const AIError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_ && a.detail_ == b.detail_;
    }

private:
    explicit AIError(Case c, int status = 0, std::string detail = {});
    Case case_;
    int status_;
    std::string detail_;
    std::string message_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::AIError> {
    std::size_t operator()(const harrowmet::AIError& e) const noexcept;
};
