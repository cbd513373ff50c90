#pragma once

#include <QWidget>

#include <optional>
#include <string>

class QLabel;

namespace orvix {

// A message of the controller, shown verbatim in orange after a warning triangle. Its text can
// be selected and copied, so a path or an error number can be pasted elsewhere.
class OrvixErrorLabel : public QWidget {
    Q_OBJECT

public:
    explicit OrvixErrorLabel(QWidget *parent = nullptr);

    // Shows the message, or hides the label when there is none.
    void setMessage(const std::optional<std::string> &message);
    QString text() const;

private:
    QLabel *text_;
};

}  // namespace orvix
