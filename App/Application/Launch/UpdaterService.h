#pragma once

// The software updater as the application uses it: two automatic-update settings and a user-initiated
// check. This build has none: updates come with the distribution's package, so the composition root
// makes no updater, and every user copes with its absence (the update settings and the update command
// are not shown).

#include <memory>

namespace harrowmet {

class UpdaterService {
public:
    virtual ~UpdaterService() = default;
    virtual bool checksAutomatically() const = 0;
    virtual void setChecksAutomatically(bool value) = 0;
    virtual bool downloadsAutomatically() const = 0;
    virtual void setDownloadsAutomatically(bool value) = 0;
    virtual void checkForUpdates() = 0;

    /// The updater of this build: none, packages bring the updates.
    static std::shared_ptr<UpdaterService> makeForThisBuild() { return nullptr; }
};

}  // namespace harrowmet
