#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "ContentView.hpp"
#include "ModelFixture.hpp"
#include "OrvixErrorLabel.hpp"
#include "OrvixLineLabel.hpp"
#include "OrvixStatusBadge.hpp"

namespace orvix::testing {

// The views on top of the real controller with faked seams, drawn by Qt's offscreen platform.
class ViewTest : public ModelTest {
protected:
    ~ViewTest() override { content.reset(); }

    // Settings with the group "Games" holding one app, so a session can start.
    OrvixModel &startWithApp(std::int64_t dailyMinutes = 10) {
        writeSettings(settingsWith({{"org.example.game", "Game"}}, dailyMinutes));
        return start();
    }

    // The main window's content for the running controller, shown at its default size.
    ContentView &showContent() {
        content = std::make_unique<ContentView>(*model);
        content->resize(680, 700);
        content->show();
        settle();
        return *content;
    }

    // Lets deferred deletions and layout requests run.
    static void settle() {
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
        }
    }

    // The visible button whose text or accessible name is `text`, or null.
    template <typename Button = QAbstractButton>
    static Button *button(const QWidget *root, const QString &text) {
        for (Button *candidate : root->findChildren<Button *>())
            if (candidate->isVisibleTo(root->window()) &&
                (candidate->text() == text || candidate->accessibleName() == text))
                return candidate;
        return nullptr;
    }

    // Every text a user can read under `root`: labels, single-line labels, badges, messages.
    static QStringList visibleTexts(const QWidget *root) {
        QStringList texts;
        const QWidget *window = root->window();
        for (const QLabel *label : root->findChildren<QLabel *>())
            if (label->isVisibleTo(window)) texts << label->text();
        for (const OrvixLineLabel *label : root->findChildren<OrvixLineLabel *>())
            if (label->isVisibleTo(window)) texts << label->text();
        for (const OrvixStatusBadge *badge : root->findChildren<OrvixStatusBadge *>())
            if (badge->isVisibleTo(window)) texts << badge->text();
        return texts;
    }

    static bool shows(const QWidget *root, const QString &text) {
        return visibleTexts(root).contains(text);
    }

    // Types into a field as a user does, one edit that replaces its text.
    static void type(QLineEdit *field, const QString &text) {
        field->setFocus();
        field->selectAll();
        field->insert(text);
        settle();
    }

    std::unique_ptr<ContentView> content;
};

}  // namespace orvix::testing
