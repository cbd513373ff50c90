/*
 * Builds the modal sheet that asks for a reason before an access wait and keeps it in step with
 * the model. refresh() rewrites the heading and explanation from the model's current request, and
 * enables "Start wait" only for a long-enough reason while a session runs and no request is
 * pending. It runs on every edit of the field and again when the field is cleared on hide. Start
 * asks the model to begin the wait. Cancel rejects the sheet and tells the model, while dismiss()
 * closes the sheet from outside.
 */
#include "ReasonPrompt.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "OrvixModel.hpp"
#include "OrvixUI.hpp"

namespace orvix {

namespace {

// Counted in grapheme clusters, not in UTF-16 code units.
constexpr int shortestReason = 10;

// Returns a pointer into the model's configuration, valid only until that configuration changes,
// so callers use it at once. No ID, or an ID not found, gives nullptr.
const AppGroup *findGroup(const OrvixModel &model, const std::optional<std::string> &groupID) {
    if (!groupID) return nullptr;
    for (const AppGroup &group : model.configuration().groups)
        if (group.id == *groupID) return &group;
    return nullptr;
}

}  // namespace

ReasonPrompt::ReasonPrompt(OrvixModel &model, QWidget *parent)
    : QDialog(parent),
      model_(model),
      heading_(new QLabel),
      explanation_(OrvixUI::label({}, OrvixUI::TextStyle::body)),
      reason_(new QLineEdit),
      start_(new QPushButton(QStringLiteral("Start wait"))) {
    setWindowModality(Qt::WindowModal);
    // With 24-pixel margins on each side, this leaves the 412 pixels that the heading and
    // explanation are fixed to below.
    setFixedWidth(460);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    // The sheet follows its layout's size, so its height tracks the wrapped text.
    column->setSizeConstraint(QLayout::SetFixedSize);

    heading_->setTextFormat(Qt::PlainText);
    heading_->setWordWrap(true);
    QFont headingFont = OrvixUI::font(OrvixUI::TextStyle::title2);
    headingFont.setWeight(QFont::Bold);
    heading_->setFont(headingFont);
    heading_->setFixedWidth(460 - 48);
    explanation_->setFixedWidth(460 - 48);
    column->addWidget(heading_);
    column->addWidget(explanation_);

    reason_->setPlaceholderText(QStringLiteral("Your reason (10+ characters)"));
    reason_->setAccessibleName(QStringLiteral("Your reason (10+ characters)"));
    column->addWidget(reason_);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    // Without auto-default, Return goes to the default button, Start wait, and never to Cancel.
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    start_->setDefault(true);
    buttons->addWidget(start_);
    column->addLayout(buttons);

    connect(reason_, &QLineEdit::textChanged, this, &ReasonPrompt::refresh);
    connect(cancel, &QPushButton::clicked, this, &ReasonPrompt::reject);
    connect(start_, &QPushButton::clicked, this, [this] {
        // Starting does not close the sheet; dismiss() does that once the model no longer asks.
        if (!start_->isEnabled()) return;
        model_.beginWait(reason_->text().toStdString());
    });
    refresh();
}

bool ReasonPrompt::acceptsReason(const QString &reason) {
    const QString trimmed = reason.trimmed();
    // Grapheme boundaries count a letter with combining marks, or an emoji sequence, as one
    // character.
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, trimmed);
    int characters = 0;
    while (characters < shortestReason && boundaries.toNextBoundary() != -1) characters++;
    return characters >= shortestReason;
}

void ReasonPrompt::refresh() {
    const OrvixConfiguration &configuration = model_.configuration();
    QString heading;
    QString explanation;
    if (model_.requestedKind() == AccessRequest::Kind::settings) {
        heading = QStringLiteral("End imported session");
        explanation = QStringLiteral("Wait %1 minutes, then confirm to end protection.")
                          .arg(configuration.settingsDelayMinutes);
    } else {
        // An unknown or missing group still gives a heading, "Access group", and a wait of 0
        // minutes.
        const AppGroup *group = findGroup(model_, model_.requestedGroupID());
        heading = QStringLiteral("Access %1")
                      .arg(group != nullptr ? QString::fromStdString(group->name)
                                            : QStringLiteral("group"));
        explanation = QStringLiteral("Wait %1 minutes to use this group's remaining daily time.")
                          .arg(group != nullptr ? group->accessDelayMinutes : 0);
    }
    OrvixUI::setText(heading_, heading);
    OrvixUI::setText(explanation_, explanation);
    // Like OrvixUI::setText, the title is only assigned when it changes.
    if (windowTitle() != heading) setWindowTitle(heading);
    // The controller would also refuse once a wait runs or the session is over; the button says
    // so instead of doing nothing.
    start_->setEnabled(acceptsReason(reason_->text()) && configuration.blockingEnabled &&
                       !model_.accessRequest());
}

void ReasonPrompt::dismiss() {
    if (isVisible()) done(QDialog::Accepted);
}

void ReasonPrompt::reject() {
    // The sheet is closed before the model is told, so the model's reaction sees it already
    // hidden.
    QDialog::reject();
    model_.cancelAccessPrompt();
}

void ReasonPrompt::hideEvent(QHideEvent *event) {
    // Clearing the field emits textChanged, which runs refresh() again and disables Start wait for
    // the next opening.
    reason_->clear();
    QDialog::hideEvent(event);
}

}  // namespace orvix
