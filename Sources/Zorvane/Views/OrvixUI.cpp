/*
 * Supplies the shared colours, fonts, symbol pixmaps, label helpers and the divider used by the
 * views. Colours read from the application palette or the current appearance at each call, so
 * callers get fresh values after a change. Widget text tints are stored as a property, so
 * retintAll() can reapply them. Symbol SVGs come from a resource bundle that is registered on the
 * first lookup, and each name's renderer is cached.
 */
#include "OrvixUI.hpp"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include <map>
#include <memory>

#include "OrvixAppearance.hpp"

// Resources of a static library are registered by hand, outside any namespace.
static void registerSymbols() {
    Q_INIT_RESOURCE(Symbols);
}

namespace orvix::OrvixUI {

namespace {

// Takes the colour by value, so the caller's colour is never changed.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

bool dark() {
    return OrvixAppearance::current() == Appearance::dark;
}

QSvgRenderer *renderer(const QString &name) {
    // A function-local static runs the registration exactly once, on the first renderer lookup.
    static const bool registered = (registerSymbols(), true);
    (void)registered;
    // The cache lives for the whole program, and renderers are never released.
    static std::map<QString, std::unique_ptr<QSvgRenderer>> renderers;
    auto found = renderers.find(name);
    if (found == renderers.end()) {
        const QString path = QStringLiteral(":/symbols/%1.svg").arg(name);
        std::unique_ptr<QSvgRenderer> loaded;
        // A missing file leaves a null entry in the cache, so an unknown name is only looked up
        // once and always yields nullptr.
        if (QFile::exists(path)) loaded = std::make_unique<QSvgRenderer>(path);
        found = renderers.emplace(name, std::move(loaded)).first;
    }
    return found->second.get();
}

}  // namespace

const QColor &accent() {
    // Built once and returned by reference; unlike the others, it does not follow the appearance.
    static const QColor color = QColor::fromRgbF(0.28F, 0.41F, 0.79F, 1.0F);
    return color;
}

QColor surface() {
    return QApplication::palette().color(QPalette::Active, QPalette::Base);
}

QColor outline() {
    return withAlpha(primary(), 0.08);
}

QColor primary() {
    return QApplication::palette().color(QPalette::Active, QPalette::WindowText);
}

QColor secondary() {
    // Dark appearance uses 55 % of the primary text colour and light appearance 50 %.
    return withAlpha(primary(), dark() ? 0.55 : 0.5);
}

QColor orange() {
    return dark() ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xE0, 0x7B, 0x00);
}

QColor green() {
    return dark() ? QColor(0x32, 0xD7, 0x4B) : QColor(0x28, 0xCD, 0x41);
}

QFont font(TextStyle style) {
    switch (style) {
        case TextStyle::caption:
            return systemFont(10);
        case TextStyle::subheadline:
            return systemFont(11);
        case TextStyle::callout:
            return systemFont(12);
        case TextStyle::body:
            return systemFont(13);
        case TextStyle::headline:
            return systemFont(13, QFont::DemiBold);
        case TextStyle::title2:
            return systemFont(17);
    }
    // Reached only for a value outside the enumeration; it falls back to the body size.
    return systemFont(13);
}

QFont systemFont(double size, QFont::Weight weight) {
    QFont font = QApplication::font();
    // Pixel size is rounded to the nearest whole pixel, so 10.5 becomes 11.
    font.setPixelSize(static_cast<int>(size + 0.5));
    font.setWeight(weight);
    return font;
}

QPixmap symbol(const QString &name, double size, const QColor &color, qreal devicePixelRatio) {
    QSvgRenderer *svg = renderer(name);
    // Example: a 16-pixel symbol at ratio 2 renders 32 device pixels. A result of zero or less,
    // like an unknown name, returns a null pixmap.
    const int pixels = static_cast<int>(size * devicePixelRatio + 0.5);
    if (svg == nullptr || pixels <= 0) return {};
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    svg->render(&painter, QRectF(0, 0, pixels, pixels));
    // The icons are drawn in black; the colour replaces it where they cover.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    painter.end();
    // With the ratio set, the 32-pixel image draws at 16 logical pixels.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon symbolIcon(const QString &name, const QColor &color) {
    QIcon icon;
    // Both pixmaps are at ratio 1, so the icon offers a 16- and a 32-pixel version to choose from.
    for (const double size : {16.0, 32.0}) icon.addPixmap(symbol(name, size, color));
    return icon;
}

namespace {

const char *const tintProperty = "orvixTint";

void applyTint(QWidget *widget, Tint kind) {
    const QColor color = kind == Tint::orange ? orange() : secondary();
    QPalette palette = widget->palette();
    // All three text roles are set, so labels, text fields and buttons all show the tint.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, color);
    widget->setPalette(palette);
}

}  // namespace

void tint(QWidget *widget, Tint kind) {
    // The property is stored before the palette is set, so retintAll() can find and reapply this
    // tint later.
    widget->setProperty(tintProperty, static_cast<int>(kind));
    applyTint(widget, kind);
}

void retintAll() {
    // Visits every widget in the application; widgets without the property are skipped.
    for (QWidget *widget : QApplication::allWidgets()) {
        const QVariant kind = widget->property(tintProperty);
        if (kind.isValid()) applyTint(widget, static_cast<Tint>(kind.toInt()));
    }
}

void style(QLabel *label, TextStyle textStyle, bool isSecondary) {
    label->setFont(font(textStyle));
    if (isSecondary) tint(label, Tint::secondary);
}

QLabel *label(const QString &text, TextStyle textStyle, bool isSecondary, QWidget *parent) {
    auto *result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    // Plain text keeps markup in user-supplied strings from being interpreted.
    result->setWordWrap(true);
    style(result, textStyle, isSecondary);
    return result;
}

namespace {

class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent) {
        // The line is exactly one pixel high and stretches to the layout's full width.
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent * /*event*/) override {
        QPainter painter(this);
        QColor line = primary();
        line.setAlphaF(0.14F);
        painter.fillRect(rect(), line);
    }
};

}  // namespace

QWidget *divider(QWidget *parent) {
    return new Divider(parent);
}

}  // namespace orvix::OrvixUI
