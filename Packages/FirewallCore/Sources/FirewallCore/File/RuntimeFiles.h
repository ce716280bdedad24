#pragma once

#include <span>
#include <string_view>

#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePath.h"

namespace harrowmet {

/// What every dynamically linked program reads to start and run: the loader cache, the system
/// library, share and locale folders, the /etc files the C library reads, fonts, /proc/self, and the
/// character devices a program opens without asking (/dev/null and friends, which it may also write).
/// A policy that grants nothing at such a place by default (isolation, a "No access" default) still
/// lets these through, or the program could not even load libc; a rule written for the place decides
/// as written. Paths compare case-sensitively, as the system's do.
struct RuntimeFiles {
    struct Entry {
        std::string_view path;
        bool includesSubpaths;
        FileOperationSet operations;
    };

    /// Every entry, in a fixed order.
    static std::span<const Entry> entries();
    /// The operations the set grants at `at`; none outside it.
    static FileOperationSet operations(const FilePath& at);
};

}  // namespace harrowmet
