#pragma once

#include "SummaryProviders.h"

#include <QNetworkAccessManager>

#include <chrono>

// The local Ollama server over plain HTTP. Only loopback addresses are used: the summary
// prompt carries meeting content, and nothing else on the network may see it in clear. The
// streamed answer is read line by line as it arrives; a line or a collected text beyond
// its cap ends the stream as a failure. Lives on the GUI thread.
class OllamaHttpClient : public OllamaClient
{
public:
    struct Config
    {
        std::chrono::milliseconds listTimeout{std::chrono::seconds(60)};      // the whole request
        std::chrono::milliseconds generateTimeout{std::chrono::seconds(120)}; // silence on the stream
    };

    static constexpr double numPredict = 1024;
    static constexpr double temperature = 0.7;
    // Context asked for at the least: Ollama's own default (2,048 or 4,096 by version)
    // would silently drop the head of a long prompt, where the instructions stand.
    static constexpr int minimumContext = 8192;
    // One streamed line is one small JSON object; the last also carries the token context.
    static constexpr qsizetype maxLineBytes = 2 * 1024 * 1024;
    static constexpr qsizetype maxTextLength = 1024 * 1024;
    // The model list is cut as it arrives past this.
    static constexpr qint64 maxListBytes = 4 * 1024 * 1024;

    OllamaHttpClient();
    explicit OllamaHttpClient(Config config);

    QCoro::Task<OllamaModelList> listModels(QUrl tagsAddress) override;
    QCoro::Task<OllamaReply> generate(QUrl generateAddress, QString model, QString prompt,
                                      std::function<void(const QString &)> onPiece) override;

    // "num_ctx" for a prompt: room for the prompt (a generous token estimate from its
    // UTF-8 size) and the answer, in whole thousands of tokens, at least minimumContext.
    static int contextSize(const QString &prompt);
    static bool isLoopbackHttp(const QUrl &address);

private:
    Config m_config;
    QNetworkAccessManager m_network;
};

namespace OllamaSettings {
inline const QString baseURLKey = QStringLiteral("ollamaBaseURL");
inline const QString defaultBaseURL = QStringLiteral("http://127.0.0.1:11434");
} // namespace OllamaSettings
