#include "PkexecInstallerOpener.hpp"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace orvix {

bool PkexecInstallerOpener::open(const std::filesystem::path &package) {
    const QString program = QStandardPaths::findExecutable(QString::fromStdString(program_));
    if (program.isEmpty()) return false;
    // Detached: the approval prompt and the program outlive this call, and the user says when
    // they are done.
    return QProcess::startDetached(program, {QString::fromStdString(package.string())}, "/");
}

}  // namespace orvix
