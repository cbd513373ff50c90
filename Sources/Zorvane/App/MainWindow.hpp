#pragma once

#include <QWidget>

namespace orvix {

class OrvixModel;

// The one main window, titled "Zorvane", holding the content view. Closing it hides Zorvane
// into the menu bar (the window goes away, the application keeps running); Ctrl+Q asks to
// quit, under the quit rules.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    // Every look-up of the main window goes by this exact title.
    static constexpr const char *title = "Zorvane";

    explicit MainWindow(OrvixModel &model, QWidget *parent = nullptr);

    // The main windows that exist now, shown or not; a closed one is on its way out.
    static QList<MainWindow *> all();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool closed_ = false;
};

}  // namespace orvix
