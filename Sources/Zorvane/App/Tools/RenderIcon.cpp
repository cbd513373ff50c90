// Renders the application icon's SVG into the PNG sizes of a hicolor icon tree, at build time:
//   RenderIcon <icon.svg> <hicolor directory> <name> <size>...
// writes <hicolor directory>/<size>x<size>/apps/<name>.png for every size.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char *argv[]) {
    if (argc < 5) {
        std::fputs("usage: RenderIcon <icon.svg> <hicolor directory> <name> <size>...\n", stderr);
        return 2;
    }
    // No display is needed, nor wanted, to draw into an image.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);

    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "RenderIcon: %s is not a valid SVG file\n", argv[1]);
        return 1;
    }
    const QDir output(QString::fromLocal8Bit(argv[2]));
    const QString name = QString::fromLocal8Bit(argv[3]);
    for (int index = 4; index < argc; ++index) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[index]).toInt(&ok);
        if (!ok || size < 8 || size > 1024) {
            std::fprintf(stderr, "RenderIcon: %s is not an icon size\n", argv[index]);
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();

        const QString directory = QStringLiteral("%1x%1/apps").arg(size);
        const QString file = output.filePath(directory + QLatin1Char('/') + name + ".png");
        if (!output.mkpath(directory) || !image.save(file, "PNG")) {
            std::fprintf(stderr, "RenderIcon: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
