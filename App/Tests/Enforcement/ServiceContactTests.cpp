#include <gtest/gtest.h>

#include "Application/Enforcement/ServiceContact.h"

namespace harrowmet {
namespace {

// Both kinds of refusal mean the same to the person: this user cannot install or switch protection.
TEST(ServiceContact, EveryRefusalAndOnlyARefusalMeansTheServiceWillNotTakeOurCommands) {
    const std::pair<ServiceContact, bool> cases[] = {
        {ServiceContact::answered(7), false},
        {ServiceContact::answered(0), false},
        {ServiceContact::notReachable(), false},
        {ServiceContact::refusedUs(), true},
        {ServiceContact::ownedByAnotherUser(), true},
    };
    for (const auto& [contact, refuses] : cases)
        EXPECT_EQ(contact.refusesThisApplication(), refuses) << contact.protectionText();
}

}  // namespace
}  // namespace harrowmet
