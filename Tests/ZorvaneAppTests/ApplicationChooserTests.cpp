// The application chooser window, driven the way a user would: the list, the search, several
// at once, and "Other…" with the real file dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "ApplicationChooserWindow.hpp"
#include "TestSupport.hpp"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using Entry = ApplicationChooserWindow::Entry;

// Three entries, two with desktop IDs and one bundle with none. The chooser is given this function
// rather than a list, as it is later given the result of installedApplications.
std::vector<Entry> entries() {
    return {
        {"Firefox ESR", QIcon(), {"/usr/share/applications/firefox-esr.desktop", "firefox-esr"}},
        {"Text Editor",
         QIcon(),
         {"/usr/share/applications/org.gnome.TextEditor.desktop", "org.gnome.TextEditor"}},
        {"Tetris", QIcon(), {"/Applications/Tetris.app", std::nullopt}},
    };
}

// The first two fields come back as the window title and the confirm button's label, which the
// first test checks.
const ApplicationChooser::Request request{"Choose apps for Games", "Add apps", "/"};

// The chooser's window while it is open.
struct Open {
    // This is captured once, when an Open is built, so it must be built while the chooser is the
    // active modal widget. chooseWith asserts that it is not null.
    QDialog *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
    // Each accessor looks its child up by object name on every call. A name that no longer matches
    // gives null, and the test then dereferences it.
    QListWidget *list() const { return dialog->findChild<QListWidget *>("applications"); }
    QLineEdit *search() const { return dialog->findChild<QLineEdit *>("search"); }
    QPushButton *confirm() const { return dialog->findChild<QPushButton *>("confirm"); }
    QPushButton *other() const { return dialog->findChild<QPushButton *>("other"); }
    // Returns the first exact match, or null when no row has that text. Tests that expect a new
    // row check for null before using it.
    QListWidgetItem *item(const QString &name) const {
        const auto found = list()->findItems(name, Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.front();
    }
    // Rows the search has hidden are skipped, so the result is the filtered list in row order.
    QStringList visibleNames() const {
        QStringList names;
        for (int row = 0; row < list()->count(); ++row)
            if (!list()->item(row)->isHidden()) names << list()->item(row)->text();
        return names;
    }
};

// Runs `user` once the chooser is open, then returns what the chooser answered.
std::optional<std::vector<ChosenApplication>> chooseWith(ApplicationChooserWindow &chooser,
                                                         const std::function<void(Open &)> &user) {
    // Queued with zero delay before choose starts, so it runs inside the chooser's modal event
    // loop once the dialog is up. The callback is expected to confirm or reject, which lets choose
    // return.
    QTimer::singleShot(0, [&] {
        Open open;
        // An ASSERT inside this void lambda only leaves the lambda, skipping the user callback.
        ASSERT_NE(open.dialog, nullptr);
        user(open);
    });
    return chooser.choose(request);
}

// Tetris is selected before Firefox ESR, yet Firefox comes back first: the result follows the list
// order, not the order of selection.
TEST(ApplicationChooser, PicksSeveralApplicationsInTheOrderShown) {
    ApplicationChooserWindow chooser(entries);
    QString title, confirmText;
    bool confirmBeforeChoosing = true;
    const auto chosen = chooseWith(chooser, [&](Open &open) {
        title = open.dialog->windowTitle();
        confirmText = open.confirm()->text();
        // This is read before anything is selected, so it shows the button starting disabled.
        confirmBeforeChoosing = open.confirm()->isEnabled();
        EXPECT_EQ(open.visibleNames(), (QStringList{"Firefox ESR", "Text Editor", "Tetris"}));
        open.item("Tetris")->setSelected(true);
        open.item("Firefox ESR")->setSelected(true);
        open.confirm()->click();
    });
    EXPECT_EQ(title, "Choose apps for Games");
    EXPECT_EQ(confirmText, "Add apps");
    EXPECT_FALSE(confirmBeforeChoosing) << "nothing to add yet";
    ASSERT_TRUE(chosen);
    ASSERT_EQ(chosen->size(), 2u);
    EXPECT_EQ((*chosen)[0].location, "/usr/share/applications/firefox-esr.desktop");
    EXPECT_EQ((*chosen)[0].desktopID, "firefox-esr");
    EXPECT_EQ((*chosen)[1].location, "/Applications/Tetris.app");
    EXPECT_EQ((*chosen)[1].desktopID, std::nullopt);
}

TEST(ApplicationChooser, SearchNarrowsTheListAndKeepsWhatWasChosen) {
    ApplicationChooserWindow chooser(entries);
    const auto chosen = chooseWith(chooser, [](Open &open) {
        // Selected before any filtering, then hidden and shown again by the searches, it is still
        // the only choice at the end.
        open.item("Text Editor")->setSelected(true);
        // Matching ignores case: "FIRE" below finds Firefox ESR, while "te" leaves it out.
        open.search()->setText("te");
        EXPECT_EQ(open.visibleNames(), (QStringList{"Text Editor", "Tetris"}));
        open.search()->setText("FIRE");
        EXPECT_EQ(open.visibleNames(), QStringList{"Firefox ESR"});
        open.search()->setText("nothing like it");
        EXPECT_TRUE(open.visibleNames().isEmpty());
        // Ten thousand copies of one non-ASCII character, then a newline, a tab and a control
        // byte, must simply match nothing.
        open.search()->setText(QString(10000, QChar(0x263A)) + "\n\t\x01");
        EXPECT_TRUE(open.visibleNames().isEmpty());
        open.search()->clear();
        EXPECT_EQ(open.visibleNames().size(), 3);
        open.confirm()->click();
    });
    ASSERT_TRUE(chosen);
    ASSERT_EQ(chosen->size(), 1u);
    EXPECT_EQ(chosen->front().desktopID, "org.gnome.TextEditor");
}

TEST(ApplicationChooser, CancelChoosesNothing) {
    ApplicationChooserWindow chooser(entries);
    const auto chosen = chooseWith(chooser, [](Open &open) {
        open.item("Tetris")->setSelected(true);
        // Rejecting discards the selection, so choose returns no value at all rather than an empty
        // list.
        open.dialog->reject();
    });
    EXPECT_FALSE(chosen);
}

// Runs `user` on the file dialog "Other…" opens.
void inFileDialog(Open &open, const std::function<void(QFileDialog &)> &user) {
    // Queued before the click so it fires inside the file dialog's own modal loop. The user
    // callback is copied into the timer's lambda.
    QTimer::singleShot(0, [user] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        user(*dialog);
    });
    open.other()->click();
}

TEST(ApplicationChooser, OtherAddsABundleFromAnywhere) {
    testing::TemporaryDirectory folder;
    // The bundle is expected at folder/Solitaire.app, and it is built with its own identifier.
    testing::makeBundle(folder.path(), "Solitaire", "com.example.solitaire");
    const fs::path bundle = folder.path() / "Solitaire.app";
    ApplicationChooserWindow chooser(entries);
    const auto chosen = chooseWith(chooser, [&](Open &open) {
        inFileDialog(open, [&](QFileDialog &dialog) {
            dialog.selectFile(QString::fromStdString(bundle.string()));
            static_cast<QDialog &>(dialog).accept();  // its own Choose button
        });
        // A bundle picked through Other… is inserted at row 0 and already selected, so confirming
        // right away returns only it.
        ASSERT_NE(open.item("Solitaire"), nullptr);
        EXPECT_EQ(open.list()->row(open.item("Solitaire")), 0) << "at the top";
        EXPECT_TRUE(open.item("Solitaire")->isSelected());
        open.confirm()->click();
    });
    ASSERT_TRUE(chosen);
    ASSERT_EQ(chosen->size(), 1u);
    EXPECT_EQ(chosen->front().location, bundle);
}

TEST(ApplicationChooser, OtherRefusesWhatIsNoApplicationBundleAndSaysSo) {
    testing::TemporaryDirectory folder;
    fs::create_directories(folder.path() / "Photos");
    fs::create_directories(folder.path() / "Empty.app");
    ApplicationChooserWindow chooser(entries);
    QStringList warnings;
    const auto chosen = chooseWith(chooser, [&](Open &open) {
        // Both a plain folder and an empty folder ending in .app must be refused, each with its
        // own warning, in this order.
        for (const char *name : {"Photos", "Empty.app"}) {
            inFileDialog(open, [&, name](QFileDialog &dialog) {
                // Queued before the file dialog is accepted, so it runs once the refusal warning
                // has become the modal widget. It records the warning's text and dismisses it.
                QTimer::singleShot(0, [&] {
                    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                    ASSERT_NE(box, nullptr);
                    warnings << box->text();
                    box->accept();
                });
                dialog.selectFile(QString::fromStdString((folder.path() / name).string()));
                static_cast<QDialog &>(dialog).accept();  // its own Choose button
            });
        }
        // Both refusals leave the three starting entries untouched.
        EXPECT_EQ(open.list()->count(), 3) << "nothing was added";
        open.dialog->reject();
    });
    EXPECT_FALSE(chosen);
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings[0].startsWith("“Photos” is not an application bundle"));
    EXPECT_TRUE(warnings[1].startsWith("“Empty.app” is not an application bundle"));
}

TEST(ApplicationChooser, OffersTheInstalledApplications) {
    testing::TemporaryDirectory root;
    const fs::path home = root.path() / "home";
    const fs::path machine = root.path() / "machine";
    testing::writeDesktopEntry(machine / "usr/share/applications/org.example.Editor.desktop",
                               "Editor", "Exec=editor\n");
    testing::writeDesktopEntry(
        home / ".local/share/flatpak/exports/share/applications/org.example.Game.desktop", "Game",
        "Exec=x\n");
    testing::makeBundle(machine / "Applications", "Notes", "com.example.notes");

    // forAccount roots every lookup in the temporary tree, so only the three items written above
    // should be found. installedApplications returns a callable, which is invoked here at once.
    const auto entries = ApplicationChooserWindow::installedApplications(
        ApplicationSources::forAccount(home, machine))();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "Editor");
    EXPECT_EQ(entries[0].application.desktopID, "org.example.Editor");
    EXPECT_EQ(entries[0].application.location,
              machine / "usr/share/applications/org.example.Editor.desktop");
    EXPECT_EQ(entries[1].name, "Game");
    EXPECT_EQ(entries[1].application.desktopID, "org.example.Game");
    EXPECT_EQ(entries[2].name, "Notes");
    EXPECT_EQ(entries[2].application.location, machine / "Applications/Notes.app");
    EXPECT_EQ(entries[2].application.desktopID, std::nullopt) << "a bundle names itself";
    // Even entries written without any icon must come back with a non-null one.
    for (const auto &entry : entries) EXPECT_FALSE(entry.icon.isNull()) << entry.name.toStdString();
}

}  // namespace
}  // namespace orvix
