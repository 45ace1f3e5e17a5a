#include "CorvelMeetingApp.h"
#include "UnavailableComponents.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // Until the capture, recognizer and summary components are wired in, the manager gets
    // stand-ins that say they are unavailable.
    UnavailableRecordingComponents recording;
    UnavailableSummaryService summary;
    return CorvelMeetingApp::run({recording, summary, summary});
}
