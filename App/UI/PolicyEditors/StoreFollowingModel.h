#pragma once

#include <optional>
#include <string>

#include "Application/Services/Policy/PolicyStore.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Subscription.h"

namespace harrowmet {

/// The part every policy editor's model shares: it keeps no copy of any policy, reads the store's
/// catalog whenever asked, and announces each change of the catalog or of the store's error through
/// `changed`. Main thread only.
class StoreFollowingModel {
public:
    explicit StoreFollowingModel(PolicyStore& store);
    virtual ~StoreFollowingModel() = default;
    StoreFollowingModel(const StoreFollowingModel&) = delete;
    StoreFollowingModel& operator=(const StoreFollowingModel&) = delete;

    /// The message key of the store's last failed save, while the shell has not cleared it.
    std::optional<std::string> errorKey() const;

    Signal<> changed;

protected:
    PolicyStore& store_;

private:
    Subscription catalog_;
    Subscription error_;
};

}  // namespace harrowmet
