// Shows the design kit's gallery in a window of the kit's own, or writes it to an image:
//   corvel_gallery [--screenshot FILE] [--scale N]
#include "CorvelDesignKit.h"
#include "CorvelGallery.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QImage>
#include <QPainter>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    CorvelDesignKit::applyApplicationStyle(app);

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption screenshot(QStringLiteral("screenshot"), QStringLiteral("Write the gallery to FILE."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption scale(QStringLiteral("scale"), QStringLiteral("Device pixel ratio of the image."),
                                   QStringLiteral("N"), QStringLiteral("1"));
    parser.addOptions({screenshot, scale});
    parser.process(app);

    QWidget *gallery = buildCorvelGallery();
    corvelTransparentWindow(*gallery, QSize(800, 550));
    if (parser.isSet(screenshot)) {
        const qreal ratio = qMax(1.0, parser.value(scale).toDouble());
        gallery->show();
        QCoreApplication::processEvents(); // let the layouts settle
        QImage image(gallery->size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        // The desktop behind the glass, for the picture: a mid grey.
        image.fill(QColor(90, 90, 96));
        QPainter painter(&image);
        gallery->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        painter.end();
        return image.save(parser.value(screenshot)) ? 0 : 1;
    }
    gallery->show();
    return app.exec();
}
