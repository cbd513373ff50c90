#pragma once

#include <sys/types.h>

#include <string>

namespace orvix::testing {

// A virtual X display of the test's own (Xvfb, which picks a free display number itself).
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    // ":93"; empty when Xvfb could not start.
    const std::string &name() const { return name_; }

private:
    pid_t server_ = -1;
    std::string name_;
};

}  // namespace orvix::testing
