/*
 * Lays out the owner token as raw host-order words, each at byte offset four times its word
 * number.
 */
#include "NetworkFilterKit/Flow/FilterFlow.h"

#include <cstring>

namespace harrowmet {

std::string FilterFlow::auditToken(std::int32_t pid, std::uint32_t pidVersion,
                                   std::optional<std::uint32_t> execGeneration) {
    std::string token(32, '\0');
    std::memcpy(token.data() + 20, &pid, sizeof pid);
    std::memcpy(token.data() + 28, &pidVersion, sizeof pidVersion);
    // The flag keeps a known generation of 0 distinct from an unknown one.
    if (execGeneration) {
        std::memcpy(token.data() + 16, &execGenerationKnown, sizeof execGenerationKnown);
        std::memcpy(token.data() + 24, &*execGeneration, sizeof *execGeneration);
    }
    return token;
}

}  // namespace harrowmet
