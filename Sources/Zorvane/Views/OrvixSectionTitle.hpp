#pragma once

#include <QWidget>

class QLabel;

namespace orvix {

class OrvixSymbolView;

// The heading of a section: its symbol on a soft accent tile, the title, and one line that
// explains the section.
class OrvixSectionTitle : public QWidget {
    Q_OBJECT

public:
    OrvixSectionTitle(const QString &title, const QString &subtitle, const QString &symbol,
                      QWidget *parent = nullptr);

    void setSubtitle(const QString &subtitle);
    QString title() const;
    QString subtitle() const;

private:
    QLabel *title_;
    QLabel *subtitle_;
};

}  // namespace orvix
