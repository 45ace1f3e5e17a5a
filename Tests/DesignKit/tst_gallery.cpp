#include "CorvelDesignKit.h"
#include "CorvelGallery.h"
#include "KitTestSupport.h"
#include "TestEnvironment.h"

#include <QPainter>
#include <QtTest>

#include <memory>

using KitTest::over;

namespace {
// Text, edges and rounding at two scales differ by a little more than one level.
bool near(QColor a, QColor b)
{
    return KitTest::near(a, b, 3);
}
} // namespace

class TestGallery : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QWidget> m_gallery;

    QImage render(qreal ratio) const
    {
        QImage image(m_gallery->size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::magenta); // shows through wherever nothing is painted
        QPainter painter(&image);
        m_gallery->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        painter.end();
        return image;
    }

    QWidget *find(const char *name) const
    {
        if (m_gallery->objectName() == QLatin1String(name))
            return m_gallery.get();
        return m_gallery->findChild<QWidget *>(QLatin1String(name));
    }

    // The logical point of a named widget's local position, sampled at `ratio`.
    QColor sample(const QImage &image, qreal ratio, const char *name, QPointF local) const
    {
        QWidget *widget = find(name);
        if (!widget)
            qFatal("no widget %s in the gallery", name);
        const QPointF logical = QPointF(widget->mapTo(m_gallery.get(), QPoint(0, 0))) + local;
        return image.pixelColor((logical * ratio + QPointF(ratio / 2, ratio / 2)).toPoint());
    }
    QColor sampleCentre(const QImage &image, qreal ratio, const char *name) const
    {
        QWidget *widget = find(name);
        return sample(image, ratio, name, QRectF(widget->rect()).center() - QPointF(0.5, 0.5));
    }

    static QColor material()
    {
        return CorvelVisualEffectView::materialColor(CorvelVisualEffectView::Material::hudWindow,
                                                     CorvelVisualEffectView::BlendingMode::behindWindow, false);
    }
    static QColor base()
    {
        const CorvelAppearance appearance;
        return over(material(), Color::withOpacity(appearance.baseColor(), appearance.glassDarkness));
    }

private Q_SLOTS:
    void initTestCase()
    {
        CorvelDesignKit::applyApplicationStyle(*qApp);
        CorvelAnimation::setEnabled(false);
        CorvelWindowGlass::setCompositorAvailableForTesting(false);
        m_gallery.reset(buildCorvelGallery());
        m_gallery->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_gallery.get()));
        QCoreApplication::processEvents();
    }

    void colours_data()
    {
        QTest::addColumn<qreal>("ratio");
        QTest::newRow("scale 1") << 1.0;
        QTest::newRow("scale 2") << 2.0;
    }
    void colours()
    {
        QFETCH(qreal, ratio);
        const QImage image = render(ratio);
        QCOMPARE(image.size(), m_gallery->size() * ratio);
        const CorvelAppearance appearance;
        const QList<std::pair<const char *, std::pair<QColor, QColor>>> checks = {
            // The window's base tint, in an empty part of the content.
            {"base", {sample(image, ratio, "shell", QPointF(700, 560)), base()}},
            // The sidebar card: its own colour at the glass darkness over the base.
            {"sidebar card",
             {sample(image, ratio, "shell", QPointF(100, 400)),
              over(base(), Color::withOpacity(appearance.sidebarCardColor(), appearance.sidebarCardOpacity()))}},
            // The glass tint: ultra-thin material, then black at 0.5, over the base.
            {"glass tint",
             {sampleCentre(image, ratio, "glassTint"),
              over(over(base(), CorvelGlassBackground::ultraThinMaterial()), Color::withOpacity(Qt::black, 0.5))}},
            {"green dot", {sampleCentre(image, ratio, "dotGreen"), Color::green()}},
            {"recording dot", {sampleCentre(image, ratio, "dotRecording"), Color::corvelRecording()}},
            {"orange dot", {sampleCentre(image, ratio, "dotOrange"), Color::orange()}},
            // Chip fills, sampled in the left padding clear of text and outline.
            {"standard chip, selected",
             {sample(image, ratio, "chipStandardSelected", QPointF(4, 16)),
              over(base(), Color::withOpacity(Color::corvelAccent(), 0.2))}},
            {"standard chip", {sample(image, ratio, "chipStandard", QPointF(4, 16)), over(base(), Color::corvelChipFill())}},
            {"colored chip, selected",
             {sample(image, ratio, "chipColoredSelected", QPointF(4, 14)), over(base(), Color::withOpacity(Color::red(), 0.9))}},
            {"plain chip", {sample(image, ratio, "chipPlain", QPointF(4, 14)), base()}},
            {"solid badge", {sample(image, ratio, "badgeSolid", QPointF(4, 9)), Color::corvelRecording()}},
            {"notes panel",
             {sample(image, ratio, "notesPanel", QPointF(130, 250)), over(base(), Color::corvelCardFill())}},
        };
        for (const auto &[what, colours] : checks) {
            const auto &[actual, expected] = colours;
            QVERIFY2(near(actual, expected),
                     qPrintable(QStringLiteral("%1: %2, expected %3").arg(QLatin1String(what), actual.name(), expected.name())));
        }
    }

    void traffic_lights_sit_in_the_corner()
    {
        auto *lights = m_gallery->findChild<CorvelTrafficLights *>(QStringLiteral("trafficLights"));
        QVERIFY(lights);
        QCOMPARE(lights->geometry(), QRect(24, 16, 52, 12));
        const QImage image = render(2);
        const QColor idle = over(over(base(), Color::withOpacity(CorvelAppearance().sidebarCardColor(), 0.95)),
                                 CorvelTrafficLights::idle());
        QVERIFY2(near(sample(image, 2, "trafficLights", QPointF(6, 6)), idle),
                 qPrintable(sample(image, 2, "trafficLights", QPointF(6, 6)).name()));
    }
};

CORVEL_TEST_WIDGETS_MAIN(TestGallery)
#include "tst_gallery.moc"
