/*
 * Builds the window around one ContentView and finds the live main windows among the top-level
 * widgets. closeEvent marks a window closed, so all() skips it while it is being deleted.
 */
#include "MainWindow.hpp"

#include <QApplication>
#include <QIcon>
#include <QKeySequence>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "ContentView.hpp"

namespace orvix {

namespace {

constexpr QSize minimumContentSize(580, 520);
constexpr QSize defaultSize(680, 700);

}  // namespace

MainWindow::MainWindow(OrvixModel &model, QWidget *parent) : QWidget(parent, Qt::Window) {
    // Deleted once closed, which is why closed_ exists.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromLatin1(title));
    setWindowIcon(QIcon(QStringLiteral(":/app/AppIcon.svg")));
    setMinimumSize(minimumContentSize);
    resize(defaultSize);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ContentView(model, this));

    // Spelled out: the standard Quit key is unbound where Qt has no desktop theme to ask.
    auto *quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    // Quit on the next loop pass, so the delegate's quit rules, which may open a modal alert, run
    // outside the shortcut's handler.
    connect(quit, &QShortcut::activated, this, [] {
        QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
    });
}

void MainWindow::closeEvent(QCloseEvent *event) {
    closed_ = true;
    QWidget::closeEvent(event);
}

QList<MainWindow *> MainWindow::all() {
    QList<MainWindow *> windows;
    // Type and exact title must both match; a retitled window is not found.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<MainWindow *>(widget);
            window != nullptr && !window->closed_ && window->windowTitle() == QLatin1String(title))
            windows.append(window);
    return windows;
}

}  // namespace orvix
