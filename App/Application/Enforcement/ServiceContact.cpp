/*
 * Turns the outcome of a probe into a short status text; version 0 of an answered probe has its
 * own wording because the service holds nothing to enforce.
 */
#include "Application/Enforcement/ServiceContact.h"

namespace harrowmet {

std::string ServiceContact::protectionText() const {
    switch (kind) {
        case Case::answered:
            return version == 0 ? "reachable, holding no snapshot yet" : "enforcing snapshot v" + std::to_string(version);
        case Case::notReachable: return "not reachable";
        case Case::refusedUs: return "refused this application";
        case Case::ownedByAnotherUser: return "protection belongs to another user";
    }
    return "not reachable";
}

}  // namespace harrowmet
