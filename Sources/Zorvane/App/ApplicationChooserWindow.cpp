/*
 * Shows a modal Qt dialog that lists installed applications with icons, filters them by a search
 * field, and returns the ones the user selects. `installedApplications` wraps the catalogue scan
 * in a closure, turning each installed entry into an `Entry` with a display name, an icon from
 * `iconFor` and a `ChosenApplication`. `choose` calls that closure, builds a `ChooserDialog` from
 * the entries and runs it. Each list item records its index into `entries_`, so items can be
 * inserted at any row without losing track of their entry. "Other…" adds an application bundle
 * picked from disk to the end of `entries_` and shows it at the top of the list.
 */
#include "ApplicationChooserWindow.hpp"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "ApplicationCatalogue.hpp"
#include "BundleResolver.hpp"
#include "OrvixUI.hpp"

namespace orvix {
namespace {

// The shown code only appends to `entries_`, so an index stored in an item keeps pointing at the
// same entry after rows are inserted above it.
constexpr int entryRole = Qt::UserRole;

// A desktop entry's icon: a file, or a name in the icon themes (Flatpak's exported ones
// included) or the old pixmaps folder; an application symbol when there is none.
QIcon iconFor(const std::string &icon) {
    namespace fs = std::filesystem;
    std::error_code error;
    // An absolute path is tried as given and then with each extension: for "/opt/x/icon" that is
    // "/opt/x/icon", then "/opt/x/icon.png", and so on, and the first regular file wins. `error`
    // keeps filesystem failures from throwing, so a failed check counts as no file.
    if (!icon.empty() && icon.front() == '/') {
        for (const char *extension : {"", ".png", ".svg", ".xpm"})
            if (fs::is_regular_file(icon + extension, error))
                return QIcon(QString::fromStdString(icon + extension));
    } else if (!icon.empty()) {
        // The static initialiser runs once per process and changes `QIcon` settings for the whole
        // application. It adds the Flatpak export folders to the theme search paths and falls back
        // to the "hicolor" theme when none is set, so `fromTheme` has themes to search.
        static const bool searchFlatpaks = [] {
            QStringList paths = QIcon::themeSearchPaths();
            paths << QStringLiteral("/var/lib/flatpak/exports/share/icons")
                  << QDir::homePath() + QStringLiteral("/.local/share/flatpak/exports/share/icons");
            QIcon::setThemeSearchPaths(paths);
            if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("hicolor"));
            return true;
        }();
        (void)searchFlatpaks;
        QIcon themed = QIcon::fromTheme(QString::fromStdString(icon));
        if (!themed.isNull()) return themed;
        // These are tried only when no theme provides the name.
        for (const char *extension : {".png", ".svg", ".xpm"}) {
            const std::string pixmap = "/usr/share/pixmaps/" + icon + extension;
            if (fs::is_regular_file(pixmap, error)) return QIcon(QString::fromStdString(pixmap));
        }
    }
    // Reached for an empty name and for any name that was not found.
    return OrvixUI::symbolIcon(QStringLiteral("app"), OrvixUI::secondary());
}

// The list, the search over it and the two ways to add applications.
class ChooserDialog : public QDialog {
public:
    ChooserDialog(const ApplicationChooser::Request &request,
                  std::vector<ApplicationChooserWindow::Entry> entries, QWidget *parent)
        : QDialog(parent), entries_(std::move(entries)), startFolder_(request.startFolder) {
        setWindowTitle(QString::fromStdString(request.title));
        resize(460, 540);

        search_ = new QLineEdit(this);
        search_->setObjectName(QStringLiteral("search"));
        search_->setPlaceholderText(QStringLiteral("Search"));
        search_->setClearButtonEnabled(true);
        connect(search_, &QLineEdit::textChanged, this, &ChooserDialog::filter);

        list_ = new QListWidget(this);
        list_->setObjectName(QStringLiteral("applications"));
        // In `MultiSelection` mode a click toggles one item without needing modifier keys.
        list_->setSelectionMode(QAbstractItemView::MultiSelection);
        list_->setIconSize(QSize(32, 32));
        list_->setUniformItemSizes(true);
        // Here each row equals its entry's index; `chooseOther` later breaks that by inserting at
        // row 0.
        for (std::size_t index = 0; index < entries_.size(); ++index) add(index);
        connect(list_, &QListWidget::itemSelectionChanged, this, &ChooserDialog::updateConfirm);

        auto *buttons = new QDialogButtonBox(this);
        auto *other = buttons->addButton(QStringLiteral("Other…"), QDialogButtonBox::ActionRole);
        other->setObjectName(QStringLiteral("other"));
        // Keeps "Other…" from becoming the default button when it has focus, so Enter still
        // triggers confirm.
        other->setAutoDefault(false);
        connect(other, &QPushButton::clicked, this, &ChooserDialog::chooseOther);
        buttons->addButton(QDialogButtonBox::Cancel);
        confirm_ = buttons->addButton(QString::fromStdString(request.confirmText),
                                      QDialogButtonBox::AcceptRole);
        confirm_->setObjectName(QStringLiteral("confirm"));
        confirm_->setDefault(true);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

        auto *layout = new QVBoxLayout(this);
        layout->addWidget(search_);
        layout->addWidget(list_);
        layout->addWidget(buttons);
        // Called once by hand because no selection change has fired yet, so confirm starts
        // disabled.
        updateConfirm();
        search_->setFocus();
    }

    // The picks in the order the list shows them.
    std::vector<ChosenApplication> chosen() const {
        std::vector<ChosenApplication> picks;
        for (int row = 0; row < list_->count(); ++row) {
            const QListWidgetItem *item = list_->item(row);
            // Filtering only hides items and never deselects them, so a selected item that is
            // hidden is still returned.
            if (item->isSelected())
                picks.push_back(entries_[item->data(entryRole).toULongLong()].application);
        }
        return picks;
    }

private:
    void add(std::size_t index, int row = -1) {
        const auto &entry = entries_[index];
        auto *item = new QListWidgetItem(entry.icon, entry.name);
        item->setData(entryRole, QVariant::fromValue<qulonglong>(index));
        item->setToolTip(QString::fromStdString(entry.application.location.string()));
        if (row < 0)
            list_->addItem(item);
        else
            list_->insertItem(row, item);
    }

    void filter(const QString &text) {
        const QString wanted = text.trimmed();
        for (int row = 0; row < list_->count(); ++row) {
            QListWidgetItem *item = list_->item(row);
            // An empty or all-whitespace query shows every item. Otherwise the match is a
            // case-insensitive substring of the display name, so "fire" keeps "Firefox".
            item->setHidden(!wanted.isEmpty() &&
                            !item->text().contains(wanted, Qt::CaseInsensitive));
        }
    }

    void updateConfirm() { confirm_->setEnabled(!list_->selectedItems().isEmpty()); }

    // An application bundle from anywhere: it joins the top of the list, chosen.
    void chooseOther() {
        QFileDialog dialog(this, QStringLiteral("Choose an application"),
                           QString::fromStdString(startFolder_.string()));
        dialog.setObjectName(QStringLiteral("otherDialog"));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        // Cancelling the dialog, or accepting it with no folder chosen, leaves the list as it was.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;

        const std::filesystem::path bundle = dialog.selectedFiles().front().toStdString();
        const auto info = BundleResolver::info(bundle);
        // The folder must end in .app and must yield bundle info that names an identifier;
        // otherwise a warning is shown and nothing is added.
        if (!BundleResolver::hasAppExtension(bundle) || !info || !info->identifier) {
            QMessageBox::warning(
                this, QStringLiteral("Zorvane"),
                QStringLiteral("“%1” is not an application bundle: it needs to be a folder "
                               "ending in .app with a Contents/Info.plist that names its bundle "
                               "identifier.")
                    .arg(QString::fromStdString(bundle.filename().string())));
            return;
        }
        // A bundle whose path equals an existing entry's location is not added twice. The existing
        // item is unhidden, selected and scrolled into view instead.
        for (int row = 0; row < list_->count(); ++row) {
            QListWidgetItem *item = list_->item(row);
            if (entries_[item->data(entryRole).toULongLong()].application.location == bundle) {
                item->setHidden(false);
                item->setSelected(true);
                list_->scrollToItem(item);
                return;
            }
        }
        // The new entry gets no desktop ID. Inserting it at row 0 leaves every other item's stored
        // index unchanged, and selecting it fires the signal that enables confirm.
        entries_.push_back({QString::fromStdString(info->name), bundleIcon(bundle, *info),
                            ChosenApplication{bundle, std::nullopt}});
        add(entries_.size() - 1, 0);
        list_->item(0)->setSelected(true);
        list_->scrollToTop();
    }

    static QIcon bundleIcon(const std::filesystem::path &bundle, const BundleInfo &info) {
        // The icon file is resolved inside Contents/Resources; for an absolute bundle path it
        // takes `iconFor`'s absolute branch, which tries the extensions.
        if (info.iconFile)
            return iconFor((bundle / "Contents/Resources" / *info.iconFile).string());
        return iconFor({});
    }

    std::vector<ApplicationChooserWindow::Entry> entries_;
    std::filesystem::path startFolder_;
    QLineEdit *search_ = nullptr;
    QListWidget *list_ = nullptr;
    QPushButton *confirm_ = nullptr;
};

}  // namespace

ApplicationChooserWindow::Catalogue ApplicationChooserWindow::installedApplications(
    ApplicationSources sources) {
    // The closure keeps the sources, so the catalogue is scanned again each time `choose` runs,
    // not when the closure is built.
    return [sources = std::move(sources)] {
        std::vector<Entry> entries;
        for (const auto &installed : ApplicationCatalogue::installed(sources)) {
            ChosenApplication application{installed.location, std::nullopt};
            // Only non-bundle sources get their identifier as a desktop ID.
            if (installed.source != ApplicationSource::bundle)
                application.desktopID = installed.identifier;
            entries.push_back({QString::fromStdString(installed.name), iconFor(installed.icon),
                               std::move(application)});
        }
        return entries;
    };
}

ApplicationChooserWindow::ApplicationChooserWindow(Catalogue catalogue)
    : catalogue_(std::move(catalogue)) {}

std::optional<std::vector<ChosenApplication>> ApplicationChooserWindow::choose(
    const Request &request) {
    // With no catalogue the list starts empty, but "Other…" still works.
    ChooserDialog dialog(request, catalogue_ ? catalogue_() : std::vector<Entry>{},
                         QApplication::activeWindow());
    dialog.setObjectName(QStringLiteral("applicationChooser"));
    // Cancel gives `nullopt`; accepting gives the picks in list order.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.chosen();
}

}  // namespace orvix
