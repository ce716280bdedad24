#pragma once

#include <functional>
#include <vector>

#include "AIKit/Providers/HTTPTransport.h"

namespace harrowmet::testing {

/// Records every request and answers with a fixed reply (or throws what `fail` gives).
class FakeTransport final : public HTTPTransport {
public:
    HTTPResponse reply{200, {}, "{}"};
    std::function<void()> fail;
    std::vector<HTTPRequest> requests;

    HTTPResponse send(const HTTPRequest& request) override {
        requests.push_back(request);
        if (fail) fail();
        return reply;
    }

    const std::string* header(std::string_view name) const {
        for (const auto& [key, value] : requests.back().headers)
            if (key == name) return &value;
        return nullptr;
    }
};

}  // namespace harrowmet::testing
