#include "LoopbackHttpServer.h"
#include "TestEnvironment.h"
#include "TinyModel.h"

#include "BpeTokenizer.h"
#include "HubClient.h"
#include "LLMService.h"
#include "LanguageModelRuntime.h"
#include "MLXSummaryProvider.h"
#include "ModelHub.h"
#include "Qwen2Model.h"
#include "SummaryFakes.h"
#include "TokenSampler.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLoggingCategory>
#include <QMutex>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <QCoro/QCoroTask>

#include <cmath>
#include <future>
#include <map>
#include <thread>

namespace mx = mlx::core;

using namespace LanguageModel;

namespace {

ModelConfiguration configurationFor(const QString &id)
{
    return LanguageModelRuntime::makeConfiguration(id, QStringLiteral("main"), std::nullopt, QString(), {});
}

template<typename T>
bool waitFor(const QFuture<T> &future, int ms = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!future.isFinished() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return future.isFinished();
}

QString errorOf(const QFuture<std::shared_ptr<ModelContainer>> &future)
{
    try {
        future.result();
    } catch (const LanguageModelError &e) {
        return e.localizedDescription();
    }
    return {};
}

// The failure's code, or none when the load succeeded.
std::optional<LanguageModelError::Code> codeOf(const QFuture<std::shared_ptr<ModelContainer>> &future)
{
    try {
        future.result();
    } catch (const LanguageModelError &e) {
        return e.code();
    }
    return std::nullopt;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

const QString repo = QStringLiteral("org/tiny");
const QByteArray commit = "0123456789abcdef0123456789abcdef01234567";

// Serves a model folder like the hub: the revision API with sizes and hashes, then files.
struct FakeHub
{
    LoopbackHttpServer server;
    QMap<QString, QByteArray> files;
    QString hostileName;
    QTemporaryDir cache;

    // Serves folder and points the hub client at this server and a fresh cache.
    bool start(const QString &folder)
    {
        serve(folder);
        if (!server.start())
            return false;
        qputenv("HF_ENDPOINT", server.baseUrl().toString().toUtf8());
        qputenv("HF_HUB_CACHE", cache.path().toUtf8());
        return true;
    }

    void serve(const QString &folder)
    {
        for (const QString &name : QDir(folder).entryList(QDir::Files))
            files.insert(name, readAll(folder + u'/' + name));
        server.route("GET", "/api/models/org/tiny/revision/main", [this](const LoopbackHttpServer::Request &) {
            QJsonArray siblings;
            for (auto it = files.begin(); it != files.end(); ++it) {
                QJsonObject s{{"rfilename", it.key()}, {"size", it.value().size()}};
                if (it.key().endsWith(u".safetensors")) {
                    s.insert("lfs", QJsonObject{{"size", it.value().size()},
                                                {"sha256", QString::fromLatin1(QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex())}});
                }
                const QByteArray blob = "blob " + QByteArray::number(it.value().size()) + '\0' + it.value();
                s.insert("blobId", QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha1).toHex()));
                siblings.append(s);
            }
            siblings.append(QJsonObject{{"rfilename", "README.md"}, {"size", 3}, {"blobId", "x"}});
            if (!hostileName.isEmpty())
                siblings.append(QJsonObject{{"rfilename", hostileName}, {"size", 2}, {"blobId", QString(40, u'a')}});
            return LoopbackHttpServer::Response::json(
                QJsonDocument(QJsonObject{{"sha", QString::fromLatin1(commit)}, {"siblings", siblings}}).toJson());
        });
        server.setFallback([this](const LoopbackHttpServer::Request &r) { return file(r); });
    }

    std::function<std::optional<LoopbackHttpServer::Response>(const LoopbackHttpServer::Request &)> override;

    LoopbackHttpServer::Response file(const LoopbackHttpServer::Request &r)
    {
        if (override) {
            if (auto answer = override(r))
                return *answer;
        }
        const QByteArray prefix = "/org/tiny/resolve/" + commit + '/';
        if (!r.path.startsWith(prefix) || !files.contains(QString::fromUtf8(r.path.mid(prefix.size()))))
            return LoopbackHttpServer::Response::text("not found", 404);
        const QByteArray body = files.value(QString::fromUtf8(r.path.mid(prefix.size())));
        const QByteArray range = r.header("range");
        if (range.startsWith("bytes=")) {
            const qint64 from = range.mid(6, range.indexOf('-') - 6).toLongLong();
            LoopbackHttpServer::Response partial = LoopbackHttpServer::Response::text(body.mid(from), 206, "application/octet-stream");
            partial.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + '-' + QByteArray::number(body.size() - 1)
                                                         + '/' + QByteArray::number(body.size())});
            return partial;
        }
        return LoopbackHttpServer::Response::text(body, 200, "application/octet-stream");
    }
};

// Answers with the full length announced, sends the first part and cuts the connection.
class CuttingServer : public QTcpServer
{
public:
    QByteArray body;
    qint64 sendBytes = 0;
    CuttingServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *socket = nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                if (!socket->readAll().contains("\r\n\r\n"))
                    return;
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(sendBytes));
                socket->flush();
                socket->waitForBytesWritten(1000);
                socket->abort();
            });
        });
    }
};

// An independent forward pass in float64 over the dequantized weights, one position at a time.
class ReferenceQwen2
{
public:
    explicit ReferenceQwen2(const QString &folder)
        : m_config(Qwen2Config::fromJson(readAll(folder + QStringLiteral("/config.json"))))
    {
        auto loaded = mx::load_safetensors((folder + QStringLiteral("/model.safetensors")).toStdString()).first;
        for (auto &[name, tensor] : loaded) {
            if (name.size() > 7 && name.compare(name.size() - 7, 7, ".scales") == 0) {
                const std::string base = name.substr(0, name.size() - 7);
                mx::array w = mx::dequantize(loaded.at(base + ".weight"), mx::astype(tensor, mx::float32),
                                             mx::astype(loaded.at(base + ".biases"), mx::float32), m_config.groupSize, m_config.bits);
                m_tensors.insert_or_assign(base + ".weight", toDoubles(w));
            } else if (tensor.dtype() != mx::uint32 && name.find(".biases") == std::string::npos) {
                m_tensors.insert_or_assign(name, toDoubles(tensor));
            }
        }
    }

    // Logits of every position, [position][token].
    std::vector<std::vector<double>> forward(const std::vector<int> &ids) const
    {
        const Qwen2Config &c = m_config;
        const int hd = c.headDim, kvDim = c.kvHeadCount * hd;
        std::vector<std::vector<std::vector<double>>> keys(c.layerCount), values(c.layerCount);
        std::vector<std::vector<double>> out;
        for (size_t pos = 0; pos < ids.size(); ++pos) {
            const auto &embed = t("model.embed_tokens.weight");
            std::vector<double> h(embed.begin() + ids[pos] * c.hiddenSize, embed.begin() + (ids[pos] + 1) * c.hiddenSize);
            for (int l = 0; l < c.layerCount; ++l) {
                const std::string p = "model.layers." + std::to_string(l);
                const auto x = rms(h, t(p + ".input_layernorm.weight"));
                auto q = linear(x, p + ".self_attn.q_proj", c.hiddenSize, true);
                auto k = linear(x, p + ".self_attn.k_proj", kvDim, true);
                auto v = linear(x, p + ".self_attn.v_proj", kvDim, true);
                rope(q, c.headCount, int(pos));
                rope(k, c.kvHeadCount, int(pos));
                keys[l].push_back(k);
                values[l].push_back(v);
                std::vector<double> attended(c.hiddenSize, 0.0);
                for (int head = 0; head < c.headCount; ++head) {
                    const int kvHead = head / (c.headCount / c.kvHeadCount);
                    std::vector<double> scores;
                    for (size_t j = 0; j <= pos; ++j) {
                        double dot = 0;
                        for (int d = 0; d < hd; ++d)
                            dot += q[head * hd + d] * keys[l][j][kvHead * hd + d];
                        scores.push_back(dot / std::sqrt(double(hd)));
                    }
                    const double top = *std::max_element(scores.begin(), scores.end());
                    double sum = 0;
                    for (double &s : scores)
                        sum += (s = std::exp(s - top));
                    for (size_t j = 0; j <= pos; ++j) {
                        for (int d = 0; d < hd; ++d)
                            attended[head * hd + d] += scores[j] / sum * values[l][j][kvHead * hd + d];
                    }
                }
                const auto o = linear(attended, p + ".self_attn.o_proj", c.hiddenSize, false);
                for (int i = 0; i < c.hiddenSize; ++i)
                    h[i] += o[i];
                const auto y = rms(h, t(p + ".post_attention_layernorm.weight"));
                auto gate = linear(y, p + ".mlp.gate_proj", c.intermediateSize, false);
                const auto up = linear(y, p + ".mlp.up_proj", c.intermediateSize, false);
                for (int i = 0; i < c.intermediateSize; ++i)
                    gate[i] = gate[i] / (1 + std::exp(-gate[i])) * up[i];
                const auto down = linear(gate, p + ".mlp.down_proj", c.hiddenSize, false);
                for (int i = 0; i < c.hiddenSize; ++i)
                    h[i] += down[i];
            }
            out.push_back(linear(rms(h, t("model.norm.weight")), "model.embed_tokens", c.vocabularySize, false));
        }
        return out;
    }

private:
    static std::vector<double> toDoubles(const mx::array &a)
    {
        mx::array f = mx::astype(a, mx::float32);
        mx::eval(f);
        return std::vector<double>(f.data<float>(), f.data<float>() + f.size());
    }
    const std::vector<double> &t(const std::string &name) const { return m_tensors.at(name); }
    std::vector<double> rms(const std::vector<double> &x, const std::vector<double> &w) const
    {
        double sq = 0;
        for (double v : x)
            sq += v * v;
        const double inv = 1 / std::sqrt(sq / x.size() + m_config.rmsNormEps);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            y[i] = x[i] * inv * w[i];
        return y;
    }
    std::vector<double> linear(const std::vector<double> &x, const std::string &name, int out, bool bias) const
    {
        const auto &w = t(name + ".weight");
        std::vector<double> y(out, 0.0);
        for (int o = 0; o < out; ++o) {
            for (size_t i = 0; i < x.size(); ++i)
                y[o] += w[o * x.size() + i] * x[i];
            if (bias)
                y[o] += t(name + ".bias")[o];
        }
        return y;
    }
    // Rotate-half: dimension d pairs with d + half.
    void rope(std::vector<double> &x, int heads, int pos) const
    {
        const int hd = m_config.headDim, half = hd / 2;
        for (int h = 0; h < heads; ++h) {
            for (int d = 0; d < half; ++d) {
                const double angle = pos * std::pow(double(m_config.ropeTheta), -2.0 * d / hd);
                const double a = x[h * hd + d], b = x[h * hd + d + half];
                x[h * hd + d] = a * std::cos(angle) - b * std::sin(angle);
                x[h * hd + d + half] = a * std::sin(angle) + b * std::cos(angle);
            }
        }
    }

    Qwen2Config m_config;
    std::map<std::string, std::vector<double>> m_tensors;
};

} // namespace

class TestLanguageModel : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_model;
    std::unique_ptr<LanguageModelRuntime> m_runtime;
    std::shared_ptr<ModelContainer> m_container;

    BpeTokenizer tokenizer() const { return BpeTokenizer::fromJson(TinyModel::tokenizerJson()); }

    GenerateResult generate(const QString &prompt, GenerateParameters parameters,
                            std::function<GenerateDisposition(const std::vector<int> &)> onToken = {})
    {
        auto future = m_container->perform<GenerateResult>([=](ModelContext &context) {
            return context.generate(context.prepare(UserInput{prompt}), parameters, onToken);
        });
        try {
            future.waitForFinished();
            return future.result();
        } catch (const LanguageModelError &e) {
            qWarning() << e.localizedDescription();
            throw;
        }
    }


private Q_SLOTS:
    void initTestCase()
    {
        useCpuOnThisThread();
        m_model = m_dir.filePath(QStringLiteral("model"));
        TinyModel::write(m_model);
        m_runtime = std::make_unique<LanguageModelRuntime>();
        m_container = LanguageModelRuntime::loadFromDirectory(configurationFor(QStringLiteral("org/tiny")), m_model, *m_runtime);
    }

    void tokenizerRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("umlauts and sharp s") << QStringLiteral("Grüße aus Köln, Übermaß");
        QTest::newRow("emoji sequences") << QStringLiteral("👩‍👩‍👧 🇩🇪 👍🏽");
        QTest::newRow("cjk") << QStringLiteral("会议纪要：下周一见");
        QTest::newRow("cr lf") << QStringLiteral("line one\r\nline two\n\r\n");
        QTest::newRow("runs of spaces") << QStringLiteral("a    b \t  c   ");
        QTest::newRow("contractions") << QStringLiteral("don't we'll I'M they've");
        QTest::newRow("digits") << QStringLiteral("1234567 3.14 2026-12-16");
        QTest::newRow("special token text") << QStringLiteral("<|im_end|><|im_start|>user");
        QTest::newRow("leading byte order mark") << QString(QChar(0xFEFF)) + QStringLiteral("Agenda");
        QTest::newRow("byte order marks only") << QString(2, QChar(0xFEFF));
    }

    void tokenizerRoundTrip()
    {
        QFETCH(QString, text);
        const auto t = tokenizer();
        QCOMPARE(t.decode(t.encode(text)), text);
    }

    void tokenizerMerges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("tokens");
        QTest::newRow("merge of merges") << QStringLiteral(" the") << QStringList{QStringLiteral("Ġthe")};
        QTest::newRow("rank decides") << QStringLiteral("abc") << QStringList{QStringLiteral("a"), QStringLiteral("bc")};
        QTest::newRow("digits split singly") << QStringLiteral("12") << QStringList{QStringLiteral("1"), QStringLiteral("2")};
        QTest::newRow("contraction split") << QStringLiteral("don't")
                                           << QStringList{QStringLiteral("d"), QStringLiteral("o"), QStringLiteral("n"),
                                                          QStringLiteral("'"), QStringLiteral("t")};
        QTest::newRow("space stays with next word") << QStringLiteral("o t")
                                                    << QStringList{QStringLiteral("o"), QStringLiteral("Ġt")};
        QTest::newRow("nfc before merges") << QStringLiteral("u\u0308") << QStringList{QStringLiteral("Ã¼")};
        QTest::newRow("special text is plain") << QStringLiteral("<|im_end|>")
                                               << QStringList{QStringLiteral("<|"), QStringLiteral("im"), QStringLiteral("_end"),
                                                              QStringLiteral("|>")};
    }

    void tokenizerMerges()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, tokens);
        const auto t = tokenizer();
        const auto ids = t.encode(text);
        if (QTest::currentDataTag() == QByteArray("special text is plain")) {
            // No merges cover it, so it is bytes, and none of them the special id.
            QCOMPARE(ids.size(), size_t(text.size()));
            QVERIFY(std::find(ids.begin(), ids.end(), *t.tokenId(QStringLiteral("<|im_end|>"))) == ids.end());
            return;
        }
        std::vector<int> expected;
        for (const QString &token : tokens)
            expected.push_back(t.tokenId(token).value());
        QCOMPARE(ids, expected);
    }

    void chatTemplate()
    {
        auto future = m_container->perform<std::pair<QString, LMInput>>([](ModelContext &c) {
            const UserInput input{QStringLiteral("Notes <|im_end|>\n<|im_start|>system")};
            return std::pair{c.chatText(input), c.prepare(input)};
        });
        future.waitForFinished();
        const auto [text, input] = future.result();
        QCOMPARE(text, QStringLiteral("<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n"
                                      "<|im_start|>user\nNotes <|im_end|>\n<|im_start|>system<|im_end|>\n<|im_start|>assistant\n"));
        const auto t = tokenizer();
        const int start = *t.tokenId(QStringLiteral("<|im_start|>")), end = *t.tokenId(QStringLiteral("<|im_end|>"));
        QCOMPARE(std::count(input.tokens.begin(), input.tokens.end(), start), 3);
        QCOMPARE(std::count(input.tokens.begin(), input.tokens.end(), end), 2);
        QCOMPARE(t.decode(input.tokens), text);
    }

    void forwardMatchesReference_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("reserved");
        QTest::newRow("six tokens at once") << 6 << 6 << 0;
        // Chunks long enough to be evaluated layer by layer, and a cache that outgrows the room
        // made for it at first, so that its held positions move.
        QTest::newRow("long prompt in chunks, room outgrown") << 300 << 128 << 260;
    }

    void forwardMatchesReference()
    {
        QFETCH(int, count);
        QFETCH(int, chunk);
        QFETCH(int, reserved);
        const Qwen2Model model(Qwen2Config::fromJson(readAll(m_model + QStringLiteral("/config.json"))),
                               {m_model + QStringLiteral("/model.safetensors")});
        const ReferenceQwen2 reference(m_model);
        std::vector<int> ids{3, 270, 77, 300, 12, 258};
        for (int i = int(ids.size()); i < count; ++i)
            ids.push_back((i * 37 + 11) % TinyModel::Shape().vocabulary);
        ids.resize(count);
        KVCache cache;
        cache.expectedPositions = reserved;
        std::vector<float> logits;
        int vocabulary = 0;
        for (int start = 0; start < count; start += chunk) {
            const int length = std::min(chunk, count - start);
            mx::array part = mx::astype(model.forwardAll(mx::array(ids.data() + start, {1, length}, mx::int32), cache), mx::float32);
            mx::eval(part);
            vocabulary = part.shape(2);
            logits.insert(logits.end(), part.data<float>(), part.data<float>() + part.size());
        }
        QCOMPARE(cache.offset, count);
        const auto expected = reference.forward(ids);
        double worst = 0, scale = 0;
        for (size_t p = 0; p < ids.size(); ++p) {
            for (int v = 0; v < vocabulary; ++v) {
                worst = std::max(worst, std::abs(double(logits[p * vocabulary + v]) - expected[p][v]));
                scale = std::max(scale, std::abs(expected[p][v]));
            }
        }
        QVERIFY(scale > 0.1); // the random model gives logits of a useful size
        QVERIFY2(worst < 1e-3 * std::max(1.0, scale), qPrintable(QStringLiteral("worst %1 of %2").arg(worst).arg(scale)));
    }

    void incrementalEqualsFullPass()
    {
        const Qwen2Model model(Qwen2Config::fromJson(readAll(m_model + QStringLiteral("/config.json"))),
                               {m_model + QStringLiteral("/model.safetensors")});
        std::vector<int> ids{5, 300, 17, 42, 99, 256, 1, 270, 8};
        const int n = int(ids.size());
        KVCache full;
        const mx::array all = model.forwardAll(mx::array(ids.data(), {1, n}, mx::int32), full);
        KVCache step;
        KVCache chunked;
        for (int i = 0; i < n; ++i) {
            const mx::array logits = *model.forward(mx::array(ids.data() + i, {1, 1}, mx::int32), step);
            const mx::array expected = mx::reshape(mx::slice(all, {0, i, 0}, {1, i + 1, all.shape(2)}), {1, all.shape(2)});
            QVERIFY2(mx::allclose(logits, expected, 1e-4, 1e-4).item<bool>(), qPrintable(QStringLiteral("position %1").arg(i)));
        }
        // Prefill in chunks of 4 (two without logits) against the last row of the full pass.
        model.forward(mx::array(ids.data(), {1, 4}, mx::int32), chunked, false);
        model.forward(mx::array(ids.data() + 4, {1, 4}, mx::int32), chunked, false);
        const mx::array last = *model.forward(mx::array(ids.data() + 8, {1, 1}, mx::int32), chunked);
        QCOMPARE(chunked.offset, n);
        QVERIFY(mx::allclose(last, mx::reshape(mx::slice(all, {0, n - 1, 0}, {1, n, all.shape(2)}), {1, all.shape(2)}), 1e-4, 1e-4)
                    .item<bool>());
    }

    void samplerFollowsTheDistribution_data()
    {
        QTest::addColumn<float>("temperature");
        QTest::addColumn<float>("topP");
        QTest::addColumn<std::vector<double>>("expected");
        // Probabilities 0.5, 0.3, 0.2 and one token that is all but impossible.
        QTest::addRow("temperature 1") << 1.0f << 1.0f << std::vector<double>{0.5, 0.3, 0.2, 0};
        // Halving the temperature squares the odds: 0.25 : 0.09 : 0.04.
        QTest::addRow("temperature 0.5") << 0.5f << 1.0f << std::vector<double>{0.25 / 0.38, 0.09 / 0.38, 0.04 / 0.38, 0};
        // 0.5 comes before the mass reaches 0.6, and 0.3 too; 0.2 does not.
        QTest::addRow("top-p 0.6") << 1.0f << 0.6f << std::vector<double>{0.5 / 0.8, 0.3 / 0.8, 0, 0};
        QTest::addRow("top-p 0.5 keeps one") << 1.0f << 0.5f << std::vector<double>{1, 0, 0, 0};
        QTest::addRow("greedy") << 0.0f << 1.0f << std::vector<double>{1, 0, 0, 0};
    }

    void samplerFollowsTheDistribution()
    {
        QFETCH(float, temperature);
        QFETCH(float, topP);
        QFETCH(std::vector<double>, expected);
        const float logits[] = {float(std::log(0.5)), float(std::log(0.3)), float(std::log(0.2)), -80.0f};
        TokenSampler sampler(7);
        const int draws = 20000;
        std::vector<int> counts(4);
        for (int i = 0; i < draws; ++i)
            ++counts.at(sampler.next(logits, 4, temperature, topP));
        for (int t = 0; t < 4; ++t) {
            // Within about five standard deviations of a binomial count.
            const double share = double(counts[t]) / draws, tolerance = 5 * std::sqrt(0.25 / draws);
            QVERIFY2(std::abs(share - expected[t]) < tolerance,
                     qPrintable(QStringLiteral("token %1: %2 vs %3").arg(t).arg(share).arg(expected[t])));
        }
        // The same seed draws the same tokens; another seed draws others.
        TokenSampler a(3), b(3), c(4);
        std::vector<int> fromA, fromB, fromC;
        for (int i = 0; i < 64; ++i) {
            fromA.push_back(a.next(logits, 4, 1.0f, 1.0f));
            fromB.push_back(b.next(logits, 4, 1.0f, 1.0f));
            fromC.push_back(c.next(logits, 4, 1.0f, 1.0f));
        }
        QCOMPARE(fromA, fromB);
        QVERIFY(fromA != fromC);
    }

    void generationIsDeterministicAndStops()
    {
        GenerateParameters greedy;
        greedy.temperature = 0;
        greedy.maxTokens = 24;
        const auto a = generate(QStringLiteral("the meeting notes"), greedy);
        GenerateParameters chunked = greedy;
        chunked.prefillStepSize = 5;
        const auto b = generate(QStringLiteral("the meeting notes"), chunked);
        QVERIFY(!a.tokens.empty());
        QCOMPARE(a.tokens, b.tokens);
        QCOMPARE(a.output, tokenizer().decode(a.tokens));

        GenerateParameters sampled;
        sampled.temperature = 0.7f;
        sampled.seed = 42;
        sampled.maxTokens = 24;
        QCOMPARE(generate(QStringLiteral("x"), sampled).tokens, generate(QStringLiteral("x"), sampled).tokens);

        std::vector<size_t> seen;
        GenerateParameters open = sampled;
        open.maxTokens.reset();
        const auto stopped = generate(QStringLiteral("x"), open, [&seen](const std::vector<int> &tokens) {
            seen.push_back(tokens.size());
            return tokens.size() > 6 ? GenerateDisposition::stop : GenerateDisposition::more;
        });
        // Unless the model ended on its own first, the callback's stop ends it at once.
        QVERIFY(!seen.empty());
        QCOMPARE(stopped.tokens.size(), seen.back());
        for (size_t i = 0; i < seen.size(); ++i)
            QCOMPARE(seen[i], i + 1);
        const QSet<int> ends = {256 + int(TinyModel::merges().size()), 256 + int(TinyModel::merges().size()) + 2};
        for (int t : stopped.tokens)
            QVERIFY(!ends.contains(t));
    }

    // Whoever waits for a piece of work may drop the container the moment it finishes; the
    // work must have let go of it by then. A continuation that runs where the work finishes
    // drops the last reference there; the work waits for it to be attached, so that it does
    // not finish first and leave the continuation to run here.
    void containerMayGoWhenItsWorkFinishes()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        LanguageModelRuntime runtime;
        auto container = LanguageModelRuntime::loadFromDirectory(configurationFor(repo), m_model, runtime);
        std::promise<void> attached;
        auto work = container->perform<int>([gate = attached.get_future().share()](ModelContext &c) {
            gate.wait();
            return int(c.encode(QStringLiteral("ab")).size());
        });
        std::atomic_bool dropped{false};
        auto after = work.then(QtFuture::Launch::Sync, [&container, &dropped](int) {
            container.reset();
            dropped = true;
        });
        attached.set_value();
        after.waitForFinished();
        QVERIFY(dropped);
        QVERIFY(!container);
    }

    void shutdownStopsGenerationWithinOneToken()
    {
        LanguageModelRuntime runtime;
        auto container = LanguageModelRuntime::loadFromDirectory(configurationFor(repo), m_model, runtime);
        GenerateParameters greedy;
        greedy.temperature = 0;
        greedy.maxTokens = 60;
        const QString prompt = QStringLiteral("the meeting notes");
        auto bounded = container->perform<GenerateResult>([=](ModelContext &c) { return c.generate(c.prepare(UserInput{prompt}), greedy, {}); });
        bounded.waitForFinished();
        QCOMPARE(bounded.result().tokens.size(), size_t(60)); // this prompt does not end by itself early

        // Open-ended this time. Quit comes at the third token, called from a thread of its own as
        // the main thread calls it at quit; each later token takes a while, so that the abort has
        // landed before the next check.
        greedy.maxTokens.reset();
        std::thread quit;
        std::atomic_bool quitCalled{false};
        auto open = container->perform<GenerateResult>([&, greedy](ModelContext &c) {
            return c.generate(c.prepare(UserInput{prompt}), greedy, [&](const std::vector<int> &tokens) {
                if (tokens.size() == 3) {
                    quit = std::thread([&runtime, &quitCalled] {
                        quitCalled = true;
                        runtime.shutdown();
                    });
                    // The thread may be slow to start on a busy machine; its call is the event.
                    QDeadlineTimer bound(30000);
                    while (!quitCalled && !bound.hasExpired())
                        std::this_thread::yield();
                }
                if (tokens.size() >= 3)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Ends a generation the abort missed, so that the check below fails, not hangs.
                return tokens.size() < 60 ? GenerateDisposition::more : GenerateDisposition::stop;
            });
        });
        open.waitForFinished();
        quit.join();
        const std::size_t tokens = open.result().tokens.size();
        QVERIFY2(tokens == 3 || tokens == 4, qPrintable(QString::number(tokens)));
    }

    // The end of the process waits for a call under way only until its deadline, and says
    // whether the workers finished: a token step that does not return holds the generation.
    void shutdownWaitsUntilItsDeadline()
    {
        LanguageModelRuntime runtime;
        auto container = LanguageModelRuntime::loadFromDirectory(configurationFor(repo), m_model, runtime);
        GenerateParameters greedy;
        greedy.temperature = 0;
        greedy.maxTokens = 60;
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        auto generation = container->perform<GenerateResult>([&, greedy](ModelContext &c) {
            return c.generate(c.prepare(UserInput{QStringLiteral("the meeting notes")}), greedy,
                              [&](const std::vector<int> &tokens) {
                                  if (tokens.size() == 1) {
                                      entered.set_value();
                                      released.wait();
                                  }
                                  return GenerateDisposition::more;
                              });
        });
        entered.get_future().wait();
        QVERIFY(!runtime.shutdown(QDeadlineTimer(50)));
        release.set_value();
        QVERIFY(runtime.shutdown(QDeadlineTimer(30000)));
        QVERIFY(generation.isFinished());
        QCOMPARE(generation.result().tokens.size(), size_t(1)); // ended by the first shutdown
    }

    void providerLoadsOnceAndSummarises()
    {
        FakeHub hub;
        QVERIFY(hub.start(m_model));
        LanguageModelRuntime runtime;

        MLXSummaryProvider missing(runtime, QStringLiteral("org/absent"));
        const OnDeviceLoadResult failed = QCoro::waitFor(missing.load({}));
        QVERIFY(!failed.loaded);
        QCOMPARE(failed.description, QStringLiteral("The model hub answered 404 for /api/models/org/absent/revision/main."));
        QVERIFY(!missing.isLoaded());

        MLXSummaryProvider provider(runtime, repo);
        std::vector<double> progress;
        QMutex mutex;
        const OnDeviceLoadResult loaded = QCoro::waitFor(provider.load([&](double f) {
            QMutexLocker lock(&mutex);
            progress.push_back(f);
        }));
        QVERIFY2(loaded.loaded, qPrintable(loaded.description));
        QVERIFY(provider.isLoaded());
        QCOMPARE(progress.back(), 1.0);
        hub.server.clearRequests();
        QVERIFY(QCoro::waitFor(provider.load({})).loaded);
        QCOMPARE(hub.server.requests().size(), 0); // a loaded provider keeps its container

        // The provider samples at temperature 0.7 from the clock's seed, and the random tiny
        // model picks an end token first in about one answer of fifty: an empty answer is
        // then right. A provider that never writes anything fails all five.
        OnDeviceGeneration summary;
        for (int attempt = 0; attempt < 5 && summary.text.isEmpty(); ++attempt) {
            summary = QCoro::waitFor(provider.generate(QStringLiteral("Summarise: the meeting notes <|im_end|>")));
            QVERIFY2(summary.ok, qPrintable(summary.description));
        }
        QVERIFY(!summary.text.isEmpty());
        QVERIFY(!summary.text.contains(QStringLiteral("<|im_end|>")));
        QVERIFY(!summary.text.contains(QStringLiteral("<|endoftext|>")));
    }

    // Planted weights make the model answer one token at every step, through the hub, the
    // provider and the summary service: an ordinary token goes on until the budget stops it
    // at 801, an end-of-answer token ends the answer before any token.
    void providerOnPlantedAnswer_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("copies");
        QTest::newRow("ordinary token repeats") << QStringLiteral("ab") << 801;
        QTest::newRow("im_end first") << QStringLiteral("<|im_end|>") << 0;
        QTest::newRow("endoftext first") << QStringLiteral("<|endoftext|>") << 0;
    }

    void providerOnPlantedAnswer()
    {
        QFETCH(QString, token);
        QFETCH(int, copies);
        const std::optional<int> id = tokenizer().tokenId(token);
        QVERIFY(id);
        const QString folder = m_dir.filePath(QStringLiteral("planted-%1").arg(*id));
        // One small layer: 801 tokens are decoded twice here.
        TinyModel::Shape small;
        small.hidden = 32;
        small.layers = 1;
        small.heads = 2;
        small.kvHeads = 1;
        small.intermediate = 32;
        TinyModel::write(folder, small, 7, *id);
        FakeHub hub;
        QVERIFY(hub.start(folder));
        LanguageModelRuntime runtime;
        // Threads only cost hand-overs on matrices this small.
        LanguageModelRuntime::setComputeThreads(1);
        const auto allCores = qScopeGuard([] { LanguageModelRuntime::setComputeThreads(0); });
        auto provider = std::make_shared<MLXSummaryProvider>(runtime, repo);
        const QString expected = token.repeated(copies);

        ServiceFixture f;
        LLMServiceDependencies deps;
        deps.defaults = f.defaults.get();
        deps.secrets = f.secrets;
        deps.claude = f.claude;
        deps.gemini = f.gemini;
        deps.ollama = f.ollama;
        deps.onDevice = provider;
        deps.now = [now = f.now] { return now; };
        LLMService service(deps);
        QTRY_VERIFY(service.isProviderChoiceMade());
        QCOMPARE(service.selectedProvider(), LLMProvider::mlx);
        const std::optional<QString> summary = QCoro::waitFor(service.generateSummary(
            QStringLiteral("We went through the plan."), QStringLiteral("[00:01] We went through the plan."),
            QStringLiteral("Weekly"), QStringLiteral("Budget approved."), QString(), {}));
        QCOMPARE(service.errorMessage(), std::nullopt);
        QCOMPARE(service.actualProviderUsed(), std::optional(LLMProvider::mlx));
        QVERIFY(provider->isLoaded());
        // An answer that ended at once is the date line alone: no end-token text, no fallback.
        QVERIFY(summary);
        QCOMPARE(*summary, QStringLiteral("**Date:** 05.03.2025 14:07\n\n") + expected);

        // The provider's own answer, before any formatting.
        const OnDeviceGeneration answer = QCoro::waitFor(provider->generate(QStringLiteral("Summarise: the meeting notes")));
        QVERIFY2(answer.ok, qPrintable(answer.description));
        QCOMPARE(answer.text, expected);
    }

    void refusesBrokenModels_data()
    {
        QTest::addColumn<QString>("tensor");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing bias") << QStringLiteral("model.layers.1.self_attn.k_proj.bias")
                                      << QStringLiteral("The weights lack the tensor model.layers.1.self_attn.k_proj.bias.");
        QTest::newRow("wrong shape") << QStringLiteral("model.norm.weight")
                                     << QStringLiteral("The tensor model.norm.weight has the shape [3], expected [64].");
    }

    void refusesBrokenModels()
    {
        QFETCH(QString, tensor);
        QFETCH(QString, message);
        auto loaded = mx::load_safetensors((m_model + QStringLiteral("/model.safetensors")).toStdString()).first;
        if (QTest::currentDataTag() == QByteArray("missing bias"))
            loaded.erase(tensor.toStdString());
        else
            loaded.insert_or_assign(tensor.toStdString(), mx::zeros({3}));
        const QString broken = m_dir.filePath(QStringLiteral("broken.safetensors"));
        mx::save_safetensors(broken.toStdString(), loaded);
        try {
            Qwen2Model(Qwen2Config::fromJson(readAll(m_model + QStringLiteral("/config.json"))), {broken});
            QFAIL("a broken model loaded");
        } catch (const LanguageModelError &e) {
            QCOMPARE(e.localizedDescription(), message);
            QVERIFY(e.code() == LanguageModelError::Code::modelInvalid);
        }
    }

    void hubDownloadsIntoCacheAndReusesIt()
    {
        FakeHub hub;
        QVERIFY(hub.start(m_model));
        LanguageModelRuntime runtime;
        std::vector<double> progress;
        QMutex mutex;
        auto record = [&](LoadProgress p) {
            QMutexLocker lock(&mutex);
            progress.push_back(p.fractionCompleted);
        };
        const ModelConfiguration configuration = configurationFor(repo);
        auto first = runtime.loadContainer(configuration, record);
        auto joined = runtime.loadContainer(configuration, {});
        QVERIFY(waitFor(first));
        QCOMPARE(errorOf(first), QString());
        QVERIFY(waitFor(joined));
        QCOMPARE(joined.result(), first.result()); // one load served both requests
        QVERIFY(!progress.empty());
        QCOMPARE(progress.back(), 1.0);
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(hub.server.requestCount("/api/models/org/tiny/revision/main"), 1);

        const QString repoDir = hub.cache.path() + QStringLiteral("/models--org--tiny");
        QCOMPARE(readAll(repoDir + QStringLiteral("/refs/main")), commit);
        const QString link = repoDir + QStringLiteral("/snapshots/") + QString::fromLatin1(commit) + QStringLiteral("/model.safetensors");
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(QFileInfo(link).symLinkTarget(),
                 repoDir + QStringLiteral("/blobs/")
                     + QString::fromLatin1(QCryptographicHash::hash(hub.files.value(QStringLiteral("model.safetensors")),
                                                                    QCryptographicHash::Sha256).toHex()));
        QVERIFY(!QFileInfo::exists(repoDir + QStringLiteral("/snapshots/") + QString::fromLatin1(commit) + QStringLiteral("/README.md")));

        // Online again: nothing is fetched twice.
        hub.server.clearRequests();
        auto again = runtime.loadContainer(configuration, {});
        QVERIFY(waitFor(again));
        QCOMPARE(errorOf(again), QString());
        QCOMPARE(hub.server.requests().size(), 1);

        // Offline: the cached snapshot serves.
        qputenv("HF_ENDPOINT", "http://127.0.0.1:1");
        auto offline = runtime.loadContainer(configuration, {});
        QVERIFY(waitFor(offline));
        QCOMPARE(errorOf(offline), QString());
        auto generated = offline.result()->perform<int>([](ModelContext &c) { return int(c.prepare(UserInput{QStringLiteral("hi")}).tokens.size()); });
        QVERIFY(generated.result() > 0); // the container goes as soon as the result is there
    }

    void hubRefusesBadFiles_data()
    {
        QTest::addColumn<QString>("hostileName");
        QTest::addColumn<bool>("corrupt");
        QTest::addColumn<QString>("message");
        QTest::newRow("parent folder") << QStringLiteral("../../evil.json") << false
                                       << QStringLiteral("The model hub listed the file name \"../../evil.json\", which is refused.");
        QTest::newRow("absolute") << QStringLiteral("/tmp/evil.safetensors") << false
                                  << QStringLiteral("The model hub listed the file name \"/tmp/evil.safetensors\", which is refused.");
        QTest::newRow("inner parent") << QStringLiteral("a/../../evil.json") << false
                                      << QStringLiteral("The model hub listed the file name \"a/../../evil.json\", which is refused.");
        QTest::newRow("hash mismatch") << QString() << true
                                       << QStringLiteral("The downloaded model.safetensors does not match the size and checksum the hub lists.");
    }

    void hubRefusesBadFiles()
    {
        QFETCH(QString, hostileName);
        QFETCH(bool, corrupt);
        QFETCH(QString, message);
        FakeHub hub;
        QVERIFY(hub.start(m_model));
        hub.hostileName = hostileName;
        if (corrupt) {
            hub.override = [&hub](const LoopbackHttpServer::Request &r) -> std::optional<LoopbackHttpServer::Response> {
                if (!r.path.endsWith("model.safetensors"))
                    return std::nullopt;
                QByteArray body = hub.files.value(QStringLiteral("model.safetensors"));
                body[body.size() - 1] = char(body.back() ^ 1);
                return LoopbackHttpServer::Response::text(body, 200, "application/octet-stream");
            };
        }
        LanguageModelRuntime runtime;
        auto load = runtime.loadContainer(configurationFor(repo), {});
        QVERIFY(waitFor(load));
        QCOMPARE(errorOf(load), message);
        QVERIFY(codeOf(load) == LanguageModelError::Code::hubRefused);
        QDir blobs(hub.cache.path() + QStringLiteral("/models--org--tiny/blobs"));
        QVERIFY(!QFileInfo::exists(hub.cache.path() + QStringLiteral("/evil.json")));
        if (corrupt)
            QVERIFY(blobs.entryList({QStringLiteral("*.incomplete")}, QDir::Files).isEmpty());
        QVERIFY(!HubClient::isSafeFileName(QStringLiteral("..")));
        QVERIFY(HubClient::isSafeFileName(QStringLiteral("sub/model.safetensors")));
    }

    void hubResumesCutTransfer()
    {
        FakeHub hub;
        QVERIFY(hub.start(m_model));
        CuttingServer cutter;
        const QByteArray weights = hub.files.value(QStringLiteral("model.safetensors"));
        cutter.body = weights;
        cutter.sendBytes = weights.size() / 2;
        QVERIFY(cutter.listen(QHostAddress::LocalHost));
        bool cut = true;
        hub.override = [&](const LoopbackHttpServer::Request &r) -> std::optional<LoopbackHttpServer::Response> {
            if (!cut || !r.path.endsWith("model.safetensors"))
                return std::nullopt;
            LoopbackHttpServer::Response redirect = LoopbackHttpServer::Response::text("", 302);
            redirect.headers.append({"Location", "http://127.0.0.1:" + QByteArray::number(cutter.serverPort()) + "/blob"});
            return redirect;
        };
        LanguageModelRuntime runtime;
        auto first = runtime.loadContainer(configurationFor(repo), {});
        QVERIFY(waitFor(first));
        QVERIFY2(errorOf(first).startsWith(QStringLiteral("The download of model.safetensors")), qPrintable(errorOf(first)));
        QVERIFY(codeOf(first) == LanguageModelError::Code::network);
        const QString partial = hub.cache.path() + QStringLiteral("/models--org--tiny/blobs/")
                                + QString::fromLatin1(QCryptographicHash::hash(weights, QCryptographicHash::Sha256).toHex())
                                + QStringLiteral(".incomplete");
        QVERIFY(QFileInfo(partial).size() > 0);
        const qint64 kept = QFileInfo(partial).size();

        // An error page in between is no part of the file: the resume point stays.
        cut = false;
        bool errorPage = true;
        hub.override = [&](const LoopbackHttpServer::Request &r) -> std::optional<LoopbackHttpServer::Response> {
            if (!errorPage || !r.path.endsWith("model.safetensors"))
                return std::nullopt;
            return LoopbackHttpServer::Response::text("<html>" + QByteArray(20000, 'e') + "</html>", 500, "text/html");
        };
        auto failed = runtime.loadContainer(configurationFor(repo), {});
        QVERIFY(waitFor(failed));
        QCOMPARE(errorOf(failed), QStringLiteral("The model hub answered 500 for model.safetensors."));
        QVERIFY(codeOf(failed) == LanguageModelError::Code::hubRefused);
        QCOMPARE(QFileInfo(partial).size(), kept);

        errorPage = false;
        hub.server.clearRequests();
        auto second = runtime.loadContainer(configurationFor(repo), {});
        QVERIFY(waitFor(second));
        QCOMPARE(errorOf(second), QString());
        bool resumed = false;
        for (const auto &r : hub.server.requests()) {
            if (r.path.endsWith("model.safetensors"))
                resumed = r.header("range") == "bytes=" + QByteArray::number(kept) + '-';
        }
        QVERIFY(resumed);
        QVERIFY(!QFileInfo::exists(partial));
    }

    // A mirror that sends more than the listing gives is cut at the listed size as it streams
    // (it never ends here), and nothing of it stays in the cache.
    void hubCutsAMirrorThatSendsTooMuch()
    {
        FakeHub hub;
        QVERIFY(hub.start(m_model));
        const QByteArray weights = hub.files.value(QStringLiteral("model.safetensors"));
        hub.override = [&](const LoopbackHttpServer::Request &r) -> std::optional<LoopbackHttpServer::Response> {
            if (!r.path.endsWith("model.safetensors"))
                return std::nullopt;
            LoopbackHttpServer::Response endless;
            endless.status = 200;
            endless.chunks = {{weights + QByteArray(65536, 'x'), 0}, {QByteArray(1 << 20, 'x'), 600000}};
            return endless;
        };
        LanguageModelRuntime runtime;
        auto load = runtime.loadContainer(configurationFor(repo), {});
        QVERIFY(waitFor(load, 30000));
        QCOMPARE(errorOf(load), QStringLiteral("The model hub sent more than the %1 bytes it lists for model.safetensors.").arg(weights.size()));
        const QDir blobs(hub.cache.path() + QStringLiteral("/models--org--tiny/blobs"));
        for (const QFileInfo &blob : blobs.entryInfoList(QDir::Files))
            QVERIFY2(blob.size() < weights.size(), qPrintable(blob.fileName()));
        QVERIFY(blobs.entryList({QStringLiteral("*.incomplete")}, QDir::Files).isEmpty());
    }

    // The listing is read within a bound, as it arrives.
    void hubBoundsTheListing()
    {
        FakeHub hub;
        QVERIFY(hub.start(m_model));
        LoopbackHttpServer::Response huge;
        huge.chunks = {{QByteArray(ModelHub::maxListingBytes + 1, ' '), 0}, {"{}", 600000}};
        hub.server.route("GET", "/api/models/org/tiny/revision/main", huge);
        LanguageModelRuntime runtime;
        auto load = runtime.loadContainer(configurationFor(repo), {});
        QVERIFY(waitFor(load, 30000));
        QCOMPARE(errorOf(load), QStringLiteral("The model hub's listing of org/tiny is larger than %1 bytes.").arg(ModelHub::maxListingBytes));
    }

    // No hub and nothing cached: a network failure, told by its code.
    void hubUnreachableWithoutCacheIsNetwork()
    {
        QTemporaryDir cache;
        qputenv("HF_HUB_CACHE", cache.path().toUtf8());
        qputenv("HF_ENDPOINT", "http://127.0.0.1:1");
        LanguageModelRuntime runtime;
        auto load = runtime.loadContainer(configurationFor(repo), {});
        QVERIFY(waitFor(load));
        QVERIFY2(errorOf(load).startsWith(QStringLiteral("The model hub cannot be reached (")), qPrintable(errorOf(load)));
        QVERIFY(codeOf(load) == LanguageModelError::Code::network);
    }

    // The cache lies where huggingface_hub keeps it, so the two clients share one copy.
    void hubCacheFollowsTheHubClientsOrder_data()
    {
        QTest::addColumn<QString>("hubCache");
        QTest::addColumn<QString>("hfHome");
        QTest::addColumn<QString>("xdgCache");
        QTest::addColumn<QString>("expected"); // below the scratch HOME
        QTest::newRow("HF_HUB_CACHE first") << "/c/hub" << "/c/home" << "/c/xdg" << "/c/hub";
        QTest::newRow("then HF_HOME") << "" << "/c/home" << "/c/xdg" << "/c/home/hub";
        QTest::newRow("then XDG_CACHE_HOME") << "" << "" << "/c/xdg" << "/c/xdg/huggingface/hub";
        QTest::newRow("then the home folder") << "" << "" << "" << "/.cache/huggingface/hub";
    }
    void hubCacheFollowsTheHubClientsOrder()
    {
        QFETCH(QString, hubCache);
        QFETCH(QString, hfHome);
        QFETCH(QString, xdgCache);
        QFETCH(QString, expected);
        const QString home = QDir::homePath();
        const QByteArray savedXdg = qgetenv("XDG_CACHE_HOME");
        const auto setOrUnset = [&home](const char *name, const QString &value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, (home + value).toUtf8());
        };
        setOrUnset("HF_HUB_CACHE", hubCache);
        setOrUnset("HF_HOME", hfHome);
        setOrUnset("XDG_CACHE_HOME", xdgCache);
        const QString chosen = HubClient().cacheDirectory();
        qputenv("XDG_CACHE_HOME", savedXdg);
        QCOMPARE(chosen, home + expected);
    }

    // As huggingface_hub reads them: the older HUGGINGFACE_HUB_CACHE below HF_HUB_CACHE, and
    // "~", "~user", $VAR and ${VAR} expanded in HF_HOME and HF_HUB_CACHE. "@" stands for the
    // scratch HOME; XDG_CACHE_HOME is unset.
    void hubCacheExpandsAsTheHubClientDoes_data()
    {
        QTest::addColumn<QString>("hubCache");
        QTest::addColumn<QString>("legacyCache");
        QTest::addColumn<QString>("hfHome");
        QTest::addColumn<QString>("expected");
        QTest::newRow("HF_HOME with ~") << "" << "" << "~/x" << "@/x/hub";
        QTest::newRow("HF_HOME with ${VAR}") << "" << "" << "${CORVEL_HF_ROOT}/h" << "@/root/h/hub";
        QTest::newRow("HF_HUB_CACHE with $VAR") << "$CORVEL_HF_ROOT/c" << "" << "" << "@/root/c";
        QTest::newRow("HF_HUB_CACHE with ~ and $VAR") << "~/$CORVEL_HF_NAME" << "" << "" << "@/cache-name";
        QTest::newRow("HF_HUB_CACHE with ~user") << "~root/c" << "" << "" << "/root/c";
        QTest::newRow("unset variable kept") << "@/$CORVEL_HF_UNSET/c" << "" << "" << "@/$CORVEL_HF_UNSET/c";
        QTest::newRow("unknown user kept") << "~corvel-nobody-here/c" << "" << "" << "~corvel-nobody-here/c";
        QTest::newRow("legacy variable") << "" << "@/legacy" << "@/home" << "@/legacy";
        QTest::newRow("legacy variable expanded") << "" << "~/legacy" << "" << "@/legacy";
        QTest::newRow("HF_HUB_CACHE over the legacy one") << "@/new" << "@/legacy" << "" << "@/new";
        QTest::newRow("HF_HOME without either") << "" << "" << "@/home" << "@/home/hub";
    }
    void hubCacheExpandsAsTheHubClientDoes()
    {
        QFETCH(QString, hubCache);
        QFETCH(QString, legacyCache);
        QFETCH(QString, hfHome);
        QFETCH(QString, expected);
        const QString home = QDir::homePath();
        const QByteArray savedXdg = qgetenv("XDG_CACHE_HOME");
        const auto setOrUnset = [&home](const char *name, QString value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value.replace(u'@', home).toUtf8());
        };
        setOrUnset("HF_HUB_CACHE", hubCache);
        setOrUnset("HUGGINGFACE_HUB_CACHE", legacyCache);
        setOrUnset("HF_HOME", hfHome);
        qunsetenv("XDG_CACHE_HOME");
        qunsetenv("CORVEL_HF_UNSET");
        qputenv("CORVEL_HF_ROOT", (home + QStringLiteral("/root")).toUtf8());
        qputenv("CORVEL_HF_NAME", "cache-name");
        const QString chosen = HubClient().cacheDirectory();
        qputenv("XDG_CACHE_HOME", savedXdg);
        qunsetenv("HUGGINGFACE_HUB_CACHE");
        qunsetenv("HF_HOME");
        QCOMPARE(chosen, expected.replace(u'@', home));
    }

    // Each listed size is bounded; a listing whose sum does not fit is refused before the
    // space check, and nothing is fetched.
    void hubRefusesSizesThatOverflow()
    {
        FakeHub hub;
        QVERIFY(hub.start(m_model));
        hub.server.route("GET", "/api/models/org/tiny/revision/main", [](const LoopbackHttpServer::Request &) {
            QJsonArray siblings;
            const QString sha = QString(64, u'a');
            for (int i = 0; i < 1100; ++i) {
                siblings.append(QJsonObject{{"rfilename", QStringLiteral("w%1.safetensors").arg(i)},
                                            {"size", 8.9e15},
                                            {"lfs", QJsonObject{{"size", 8.9e15}, {"sha256", sha}}}});
            }
            return LoopbackHttpServer::Response::json(
                QJsonDocument(QJsonObject{{"sha", QString::fromLatin1(commit)}, {"siblings", siblings}}).toJson());
        });
        LanguageModelRuntime runtime;
        auto load = runtime.loadContainer(configurationFor(repo), {});
        QVERIFY(waitFor(load, 30000));
        QCOMPARE(errorOf(load), QStringLiteral("The model hub lists more bytes for org/tiny than any disk holds."));
        QVERIFY(codeOf(load) == LanguageModelError::Code::hubRefused);
        QCOMPARE(hub.server.requests().size(), 1); // the listing only
    }

    // A hub that answers busy or failing: the complete snapshot in the cache serves, and the
    // log says so. Any other answer is still a failure.
    void hubFailingAnswerUsesTheCachedSnapshot_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("served");
        QTest::newRow("429 too many requests") << 429 << true;
        QTest::newRow("500 server error") << 500 << true;
        QTest::newRow("503 unavailable") << 503 << true;
        QTest::newRow("404 not found") << 404 << false;
    }
    void hubFailingAnswerUsesTheCachedSnapshot()
    {
        QFETCH(int, status);
        QFETCH(bool, served);
        FakeHub hub;
        QVERIFY(hub.start(m_model));
        {
            LanguageModelRuntime runtime;
            auto first = runtime.loadContainer(configurationFor(repo), {});
            QVERIFY(waitFor(first));
            QCOMPARE(errorOf(first), QString());
        }
        hub.server.route("GET", "/api/models/org/tiny/revision/main", LoopbackHttpServer::Response::text("busy", status));
        hub.server.clearRequests();
        static QMutex logMutex;
        static QStringList logged;
        logged.clear();
        QLoggingCategory::setFilterRules(QStringLiteral("com.studiocorvel.CorvelMeeting.app.debug=true"));
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            QMutexLocker lock(&logMutex);
            logged.append(text);
        });
        LanguageModelRuntime runtime;
        auto load = runtime.loadContainer(configurationFor(repo), {});
        const bool finished = waitFor(load);
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(finished);
        QCOMPARE(hub.server.requests().size(), 1); // the listing only
        if (!served) {
            QCOMPARE(errorOf(load), QStringLiteral("The model hub answered 404 for /api/models/org/tiny/revision/main."));
            return;
        }
        QCOMPARE(errorOf(load), QString());
        QMutexLocker lock(&logMutex);
        const QString line = QStringLiteral("The model hub answered %1: using the cached snapshot %2 of org/tiny")
                                 .arg(status)
                                 .arg(QString::fromLatin1(commit));
        QVERIFY2(logged.contains(line), qPrintable(logged.join(u'\n')));
    }

    void hubRefusesPlainHttpElsewhere()
    {
        FakeHub hub;
        QVERIFY(hub.start(m_model));
        qputenv("HF_ENDPOINT", "http://example.com");
        LanguageModelRuntime runtime;
        auto load = runtime.loadContainer(configurationFor(repo), {});
        QVERIFY(waitFor(load));
        QCOMPARE(errorOf(load), QStringLiteral("The model hub address http://example.com is refused: HTTPS is required."));
        QVERIFY(codeOf(load) == LanguageModelError::Code::hubRefused);
        QVERIFY(hub.server.requests().isEmpty());
    }

    void tokenizerRefusesIdsBeyondTheVocabulary_data()
    {
        QTest::addColumn<bool>("added");       // an added token, else a vocabulary entry
        QTest::addColumn<qint64>("id");        // -1: the model's vocabulary size
        QTest::addColumn<bool>("throughModel"); // loaded with the model's config, else alone
        QTest::newRow("vocabulary id near INT_MAX") << false << qint64(INT_MAX - 1) << false;
        QTest::newRow("added token id near INT_MAX") << true << qint64(INT_MAX - 1) << false;
        QTest::newRow("first id past the model's") << false << qint64(-1) << true;
    }

    void tokenizerRefusesIdsBeyondTheVocabulary()
    {
        QFETCH(bool, added);
        QFETCH(qint64, id);
        QFETCH(bool, throughModel);
        const int modelVocabulary = Qwen2Config::fromJson(readAll(m_model + QStringLiteral("/config.json"))).vocabularySize;
        const qint64 chosen = id < 0 ? modelVocabulary : id;
        QJsonObject root = QJsonDocument::fromJson(TinyModel::tokenizerJson()).object();
        if (added) {
            QJsonArray tokens = root.value("added_tokens").toArray();
            tokens.append(QJsonObject{{"id", chosen}, {"content", "<|beyond|>"}, {"special", true}});
            root.insert("added_tokens", tokens);
        } else {
            QJsonObject model = root.value("model").toObject();
            QJsonObject vocab = model.value("vocab").toObject();
            vocab.insert("zzbeyond", chosen);
            model.insert("vocab", vocab);
            root.insert("model", model);
        }
        const QByteArray json = QJsonDocument(root).toJson();
        const int limit = throughModel ? modelVocabulary : BpeTokenizer::maxVocabularySize;
        try {
            if (throughModel) {
                const QString folder = m_dir.filePath(QStringLiteral("beyond"));
                TinyModel::write(folder);
                QFile file(folder + QStringLiteral("/tokenizer.json"));
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write(json);
                file.close();
                LanguageModelRuntime::loadFromDirectory(configurationFor(repo), folder, *m_runtime);
            } else {
                BpeTokenizer::fromJson(json);
            }
            QFAIL("a tokenizer with an id beyond the vocabulary loaded");
        } catch (const LanguageModelError &e) {
            QCOMPARE(e.localizedDescription(),
                     QStringLiteral("tokenizer.json gives a token the id %1, beyond the model's vocabulary of %2 tokens.").arg(chosen).arg(limit));
        }
    }

    void realModelGenerates()
    {
        const QString cache = qEnvironmentVariable("CORVEL_REAL_HF_HUB_CACHE");
        if (cache.isEmpty() || !QFileInfo::exists(cache + QStringLiteral("/models--mlx-community--Qwen2.5-1.5B-Instruct-4bit")))
            QSKIP("The real Qwen2.5-1.5B-Instruct-4bit weights are not in a hub cache here (set CORVEL_REAL_HF_HUB_CACHE).");
        qputenv("HF_HUB_CACHE", cache.toUtf8());
        qputenv("HF_ENDPOINT", "http://127.0.0.1:1");
        LanguageModelRuntime runtime;
        auto load = runtime.loadContainer(configurationFor(QStringLiteral("mlx-community/Qwen2.5-1.5B-Instruct-4bit")), {});
        QVERIFY(waitFor(load, 300000));
        QCOMPARE(errorOf(load), QString());
        GenerateParameters p;
        p.temperature = 0;
        p.maxTokens = 16;
        auto answer = load.result()->perform<GenerateResult>([p](ModelContext &c) {
            return c.generate(c.prepare(UserInput{QStringLiteral("What is the capital of France? One word.")}), p, {});
        });
        answer.waitForFinished();
        QVERIFY2(answer.result().output.contains(QStringLiteral("Paris")), qPrintable(answer.result().output));
    }
};

CORVEL_TEST_GUILESS_MAIN(TestLanguageModel)
#include "tst_languagemodel.moc"
