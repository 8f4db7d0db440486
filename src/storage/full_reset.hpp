// Removing local data on the page's request: one source catalogue
// (delete_source_catalog) or everything of one account (full_reset), and the
// steps of the reset that belong to other services.
#pragma once

#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "storage/db_registry.hpp"

namespace zoq::storage {

Reply delete_source_catalog(core::App& app, ZoqDatabases& databases, const std::string& db_name);
Reply full_reset(core::App& app, ZoqDatabases& databases, const std::string& db_name);

// Proof that a full reset is between its index step and the end of its
// source-catalogue deletions: FULL_RESET_IN_PROGRESS stays raised while it lives.
class FullResetGuard {
public:
    FullResetGuard();
    ~FullResetGuard();
    FullResetGuard(const FullResetGuard&) = delete;
    FullResetGuard& operator=(const FullResetGuard&) = delete;
};

// The fusion build's part of a full reset: raises FULL_RESET_IN_PROGRESS, asks a
// running build to stop (FUSION_ABORT_REQUESTED) and gives it up to 100 x 50 ms
// to end (FUSION_BUILD_RUNNING), then warns and goes on. Belongs with the
// fusion build; the reset only calls it.
std::unique_ptr<FullResetGuard> stop_fusion_for_reset();

}  // namespace zoq::storage
