#pragma once

#include "MeetingManager.h"

#include <QPointer>

#include <memory>
#include <optional>

// Private state of MeetingManager shared by its source files.
struct MeetingManager::Impl
{
    Impl(RecordingComponentFactory &components, SummaryServiceInterface &summaryService,
         SummaryExporterInterface &exporter, UserDefaults &defaults, Clock &clock)
        : components(components), summaryService(summaryService), exporter(exporter), defaults(defaults), clock(clock)
    {
    }

    RecordingComponentFactory &components;
    SummaryServiceInterface &summaryService;
    SummaryExporterInterface &exporter;
    UserDefaults &defaults;
    Clock &clock;

    MeetingSession *currentMeeting = nullptr;
};
