#include "MeetingSession.h"
#include "ModelContainer.h"

#include <QApplication>
#include <QMainWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QString error;
    const std::unique_ptr<ModelContainer> container =
        ModelContainer::open(MeetingSession::schema(), ModelContainer::defaultStorePath(), &error);
    if (!container) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(QStringLiteral("Could not create ModelContainer: ") + error));
        return EXIT_FAILURE;
    }
    QMainWindow window;
    window.resize(1100, 650);
    window.show();
    return app.exec();
}
