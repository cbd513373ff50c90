#pragma once

#include <filesystem>

#include "Locations.hpp"

namespace orvix {

// The website service's record of itself: its process id in a root-only file that it holds
// under an exclusive lock for as long as it runs. Service and restore mode both take it, so
// two processes never edit DNS and the journal side by side; the removal program finds the
// service by this record, never by the name of a process someone else may have started.
class ServiceRecord {
public:
    explicit ServiceRecord(std::filesystem::path file = Locations::webServiceRecordFile);
    ~ServiceRecord();
    ServiceRecord(const ServiceRecord &) = delete;
    ServiceRecord &operator=(const ServiceRecord &) = delete;

    // Takes the lock without waiting and writes this process's id; false when another process
    // holds it. Throws std::system_error when the file cannot be opened or written (for
    // example when not run as root).
    bool acquire();

private:
    std::filesystem::path file_;
    int descriptor_ = -1;
};

}  // namespace orvix
