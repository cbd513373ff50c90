/*
 * Chooses a light or dark look for the whole application and installs it. The desktop's preference
 * comes from a blocking, time-limited D-Bus Read on the freedesktop settings portal. When that
 * gives nothing, the lightness of the platform palette decides, captured before any palette of
 * ours replaces it. apply() installs Fusion, a hand-built palette and a 13-pixel font, records the
 * choice for current() and retints through OrvixUI. follow() applies once and, unless forced,
 * connects a single process-wide listener that reapplies on each portal change of color-scheme.
 */
#include "OrvixAppearance.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include "OrvixUI.hpp"

namespace orvix::OrvixAppearance {

namespace {

constexpr const char *portalService = "org.freedesktop.portal.Desktop";
constexpr const char *portalPath = "/org/freedesktop/portal/desktop";
constexpr const char *portalInterface = "org.freedesktop.portal.Settings";
constexpr const char *appearanceNamespace = "org.freedesktop.appearance";
constexpr const char *colorSchemeKey = "color-scheme";
// A portal that does not answer at once is not waited for: the window must not hang on it.
constexpr int portalTimeoutMilliseconds = 300;

// Only apply() writes this value, and current() reads it.
Appearance applied = Appearance::light;

// The platform's own window colour, taken before our palette replaces it.
const QColor &platformWindowColor() {
    // As a function-local static, the colour is read once, on the first call; later palette
    // changes leave it untouched.
    static const QColor color = QGuiApplication::palette().color(QPalette::Window);
    return color;
}

Appearance platformPreference() {
    // A window colour whose lightness is below half counts as dark; for example, lightness 0.2
    // gives dark and 0.9 gives light.
    return platformWindowColor().lightnessF() < 0.5 ? Appearance::dark : Appearance::light;
}

// The portal's "color-scheme": 1 prefers dark, 2 prefers light, 0 says nothing.
std::optional<Appearance> fromColorScheme(const QVariant &value) {
    QVariant scheme = value;
    // The value can arrive wrapped in one or more QDBusVariant layers, and the loop unwraps any
    // number of them before converting.
    while (scheme.userType() == qMetaTypeId<QDBusVariant>())
        scheme = scheme.value<QDBusVariant>().variant();
    bool ok = false;
    // A value that does not convert to an unsigned number gives none, and so does any number other
    // than 1 or 2, such as 0.
    const uint number = scheme.toUInt(&ok);
    if (!ok) return std::nullopt;
    if (number == 1) return Appearance::dark;
    if (number == 2) return Appearance::light;
    return std::nullopt;
}

// Listens for the portal's SettingChanged while the desktop's preference is followed.
class PortalListener : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

public slots:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value) {
        // Changes to any other portal setting are ignored.
        if (group != QLatin1String(appearanceNamespace) || key != QLatin1String(colorSchemeKey))
            return;
        // A change to "no preference" falls back to the platform palette rather than keeping the
        // look applied before.
        apply(fromColorScheme(value.variant()).value_or(platformPreference()));
    }
};

// Colours set without a colour group apply to every group; the Disabled group then overrides only
// text, button and highlight.
QPalette paletteFor(Appearance appearance) {
    const bool dark = appearance == Appearance::dark;
    const QColor window = dark ? QColor(0x2B, 0x2B, 0x2D) : QColor(0xEC, 0xEC, 0xEC);
    const QColor base = dark ? QColor(0x1E, 0x1E, 0x20) : QColor(0xFF, 0xFF, 0xFF);
    const QColor text = dark ? QColor(0xE8, 0xE8, 0xEA) : QColor(0x1D, 0x1D, 0x1F);
    const QColor button = dark ? QColor(0x45, 0x45, 0x48) : QColor(0xFB, 0xFB, 0xFB);
    const QColor disabledText = dark ? QColor(0x75, 0x75, 0x78) : QColor(0xA8, 0xA8, 0xAA);

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase,
                     dark ? QColor(0x26, 0x26, 0x28) : QColor(0xF4, 0xF4, 0xF5));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Light, dark ? QColor(0x5A, 0x5A, 0x5E) : Qt::white);
    palette.setColor(QPalette::Midlight,
                     dark ? QColor(0x4A, 0x4A, 0x4E) : QColor(0xE3, 0xE3, 0xE5));
    palette.setColor(QPalette::Mid, dark ? QColor(0x3A, 0x3A, 0x3D) : QColor(0xC6, 0xC6, 0xC8));
    palette.setColor(QPalette::Dark, dark ? QColor(0x18, 0x18, 0x1A) : QColor(0xA0, 0xA0, 0xA4));
    palette.setColor(QPalette::Shadow, dark ? Qt::black : QColor(0x70, 0x70, 0x74));
    palette.setColor(QPalette::Highlight, OrvixUI::accent());
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, dark ? OrvixUI::accent().lighter(140) : OrvixUI::accent());
    palette.setColor(QPalette::PlaceholderText,
                     dark ? QColor(0x8A, 0x8A, 0x8E) : QColor(0x9A, 0x9A, 0x9E));
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Button,
                     dark ? QColor(0x3A, 0x3A, 0x3D) : QColor(0xF2, 0xF2, 0xF3));
    palette.setColor(QPalette::Disabled, QPalette::Highlight,
                     dark ? QColor(0x50, 0x50, 0x54) : QColor(0xC8, 0xC8, 0xCC));
    return palette;
}

}  // namespace

std::optional<Appearance> portalPreference() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus there is no portal to ask, so desktopPreference falls back to the
    // platform palette.
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface,
                                                       QStringLiteral("Read"));
    call << QString::fromLatin1(appearanceNamespace) << QString::fromLatin1(colorSchemeKey);
    // This blocks the calling thread for at most portalTimeoutMilliseconds; a timeout or an error
    // reply is not a ReplyMessage and gives none.
    const QDBusMessage answer = bus.call(call, QDBus::Block, portalTimeoutMilliseconds);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return std::nullopt;
    return fromColorScheme(answer.arguments().constFirst());
}

Appearance desktopPreference() {
    if (const auto preferred = portalPreference()) return *preferred;
    // Without a portal, the platform theme's palette is the desktop's word.
    return platformPreference();
}

std::optional<Appearance> fromName(std::string_view name) {
    if (name == "light") return Appearance::light;
    if (name == "dark") return Appearance::dark;
    return std::nullopt;
}

void apply(Appearance appearance) {
    // The call is made for its side effect: it captures the platform window colour before
    // setPalette below replaces it.
    platformWindowColor();
    applied = appearance;
    // Fusion draws the same everywhere, so both palettes look as designed on any desktop.
    if (QApplication::style()->name() != QLatin1String("fusion"))
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(paletteFor(appearance));
    QFont font = QApplication::font();
    // Only the size changes; the family and the other attributes of the current application font
    // are kept.
    font.setPixelSize(13);
    QApplication::setFont(font);
    // This runs last, so retinting reads the palette that was just installed.
    OrvixUI::retintAll();
}

void follow(std::optional<Appearance> forced) {
    // A forced appearance neither reads the portal nor connects a listener.
    if (forced) {
        apply(*forced);
        return;
    }
    apply(desktopPreference());
    // Being static, the listener is created and connected at most once per process, however often
    // follow() runs; as a child of qApp it lives as long as the application.
    static PortalListener *listener = nullptr;
    if (listener != nullptr) return;
    listener = new PortalListener(qApp);
    QDBusConnection::sessionBus().connect(portalService, portalPath, portalInterface,
                                          QStringLiteral("SettingChanged"), listener,
                                          SLOT(settingChanged(QString, QString, QDBusVariant)));
}

Appearance current() {
    return applied;
}

}  // namespace orvix::OrvixAppearance

#include "OrvixAppearance.moc"
