#include "ApplicationComponents.h"
#include "CorvelDesignKit/CorvelDesignKit.h"
#include "CorvelMeetingApp.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    CorvelDesignKit::applyApplicationStyle(application);
    ApplicationRecordingComponents recording;
    ApplicationSummaryComponents summary;
    return CorvelMeetingApp::run({recording, summary, summary});
}
