#include "ApplicationComponents.h"
#include "CorvelApp.h"
#include "CorvelDesignKit/CorvelDesignKit.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    // Answered before any window system is asked for, so it works on a bare terminal.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", CORVEL_COMMAND_NAME, CORVEL_APP_VERSION);
            return 0;
        }
    }
    QApplication application(argc, argv);
    CorvelDesignKit::applyApplicationStyle(application);
    ApplicationRecordingComponents recording;
    ApplicationSummaryComponents summary;
    return CorvelApp::runProcess({recording, summary, summary});
}
