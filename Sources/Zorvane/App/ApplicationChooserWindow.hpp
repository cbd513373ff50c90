#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "ApplicationChooser.hpp"
#include "ApplicationSources.hpp"

namespace orvix {

// The window in which the user picks applications for a group: the installed applications
// with their names and icons, a search field, several at once, and "Other…" for an
// application bundle anywhere else. Modal; returns the picks in the order the list shows them.
class ApplicationChooserWindow final : public ApplicationChooser {
public:
    // One application the list offers.
    struct Entry {
        QString name;
        QIcon icon;
        ChosenApplication application;
    };
    // The installed applications, read each time the window opens.
    using Catalogue = std::function<std::vector<Entry>()>;

    explicit ApplicationChooserWindow(Catalogue catalogue);

    // The applications installed in `sources` (ApplicationSources::forCurrentUser for the
    // real user): desktop entries shown in menus, Flatpaks, Snaps, and application bundles.
    static Catalogue installedApplications(ApplicationSources sources);

    std::optional<std::vector<ChosenApplication>> choose(const Request &request) override;

private:
    Catalogue catalogue_;
};

}  // namespace orvix
