#pragma once

// The summary views over the real LLMService (its providers faked) and the real
// MeetingManager (recording components faked), exporting through MarkdownExporter with
// the opened addresses captured instead of opened.

#include "ManagerFixture.h"
#include "SummaryFakes.h"

#include "MarkdownExporter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>

// The manager's exports handed to MarkdownExporter, as the application does.
class DesktopExporter final : public SummaryExporterInterface
{
public:
    QCoro::Task<bool> exportToAppleNotes(QString summary, QString transcript) override
    {
        co_return co_await MarkdownExporter::exportToAppleNotes(summary, transcript);
    }
    QCoro::Task<bool> draftFollowUpEmail(QString summary, QString meetingTitle) override
    {
        co_return co_await MarkdownExporter::draftFollowUpEmail(summary, meetingTitle);
    }
};

// The local server streaming its answer one piece at a time: each piece waits for its
// own step of the test.
class SteppedOllamaClient final : public OllamaClient
{
public:
    QStringList pieces;
    QList<Gate *> steps; // one per piece, all shut
    int generateCalls = 0;

    ~SteppedOllamaClient() override { qDeleteAll(steps); }
    void prepare(const QStringList &streamed)
    {
        pieces = streamed;
        qDeleteAll(steps);
        steps.clear();
        for (qsizetype i = 0; i < streamed.size(); ++i) {
            steps.append(new Gate);
            steps.last()->isOpen = false;
        }
    }
    QCoro::Task<OllamaModelList> listModels(QUrl) override
    {
        co_return OllamaModelList{OllamaModelList::Status::models, {QStringLiteral("llama3.1:8b")}};
    }
    QCoro::Task<OllamaReply> generate(QUrl, QString, QString, std::function<void(const QString &)> onPiece) override
    {
        ++generateCalls;
        const QStringList streamed = pieces;
        const QList<Gate *> gates = steps;
        QString text;
        for (qsizetype i = 0; i < streamed.size(); ++i) {
            co_await gates.at(i)->pass();
            text += streamed.at(i);
            if (onPiece)
                onPiece(streamed.at(i));
        }
        co_return OllamaReply{OllamaReply::Status::finished, text, {}};
    }
};

struct ViewFixture
{
    ServiceFixture service;
    std::unique_ptr<LLMService> llm;
    ManualClock clock;
    FakeFactory factory;
    DesktopExporter exporter;
    std::unique_ptr<MeetingManager> manager;
    QList<QUrl> opened;
    bool openerWorks = true;

    // stepped: the local server streams through a SteppedOllamaClient instead.
    explicit ViewFixture(std::shared_ptr<OllamaClient> ollama = nullptr)
    {
        service.onDevice->loaded = true;
        LLMServiceDependencies deps;
        deps.defaults = service.defaults.get();
        deps.secrets = service.secrets;
        deps.claude = service.claude;
        deps.gemini = service.gemini;
        deps.ollama = ollama ? ollama : service.ollama;
        deps.onDevice = service.onDevice;
        const QDateTime fixed = service.now;
        deps.now = [fixed] { return fixed; };
        llm = std::make_unique<LLMService>(std::move(deps));
        manager = std::make_unique<MeetingManager>(factory, *llm, exporter, *service.defaults, clock);
        MarkdownExporter::setUrlOpener([this](const QUrl &url) {
            opened.append(url);
            return openerWorks;
        });
        QTRY_VERIFY(llm->isProviderChoiceMade());
    }
    ~ViewFixture() { MarkdownExporter::setUrlOpener({}); }

    // A transcript from one final segment of a short recording.
    void recordTranscript(const QString &text)
    {
        manager->setSelectedEngine(TranscriptionEngine::parakeetV3);
        manager->setAudioSource(AudioSource::microphone);
        manager->startRecording();
        ManagerFixture::settle();
        factory.parakeet.deliver(TranscriptSegment::make(text, true));
        ManagerFixture::settle();
        manager->stopRecording();
        ManagerFixture::settle();
    }
};

template <typename T = QWidget>
T *child(const QObject *parent, const QString &name)
{
    T *found = parent->findChild<T *>(name);
    if (!found)
        qWarning("no child named %s", qPrintable(name));
    return found;
}

inline QString labelText(const QObject *parent, const QString &name)
{
    const auto *label = child<QLabel>(parent, name);
    return label ? label->text() : QStringLiteral("<missing>");
}

// Shown to the user: visible up to the window, not merely flagged visible.
inline bool isShown(const QWidget *widget)
{
    return widget && widget->isVisibleTo(widget->window());
}
