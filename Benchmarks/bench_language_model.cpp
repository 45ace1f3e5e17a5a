// Prefill and decode speed of our language-model runtime on random weights of two shapes:
// a tiny model and the exact shape of Qwen2.5-1.5B-Instruct-4bit. The weights are written
// as safetensors by hand (random packed 4-bit values, float32 scales and biases).
#include "BenchmarkMain.h"
#include "LanguageModelRuntime.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <map>
#include <thread>

using namespace LanguageModel;

namespace {

ModelConfiguration configurationFor(const QString &id)
{
    return LanguageModelRuntime::makeConfiguration(id, QStringLiteral("main"), std::nullopt, QString(), {});
}

struct Shape
{
    const char *name;
    int hidden, layers, heads, kvHeads, intermediate, vocabulary, groupSize;
};

const Shape shapes[] = {
    {"tiny", 64, 2, 4, 2, 128, 512, 32},
    {"qwen2.5-1.5b", 1536, 28, 12, 2, 8960, 151936, 64},
};

class SafetensorsWriter
{
public:
    void add(const std::string &name, const char *dtype, std::vector<qint64> shape, QByteArray data)
    {
        QJsonArray dims;
        for (qint64 d : shape)
            dims.append(d);
        m_header.insert(QString::fromStdString(name),
                        QJsonObject{{"dtype", dtype}, {"shape", dims}, {"data_offsets", QJsonArray{m_size, m_size + data.size()}}});
        m_size += data.size();
        m_data.push_back(std::move(data));
    }
    void write(const QString &path)
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        QByteArray header = QJsonDocument(m_header).toJson(QJsonDocument::Compact);
        header.append(QByteArray((8 - header.size() % 8) % 8, ' '));
        const quint64 length = header.size();
        f.write(reinterpret_cast<const char *>(&length), 8);
        f.write(header);
        for (const QByteArray &d : m_data)
            f.write(d);
    }

private:
    QJsonObject m_header;
    qint64 m_size = 0;
    std::vector<QByteArray> m_data;
};

QByteArray randomBytes(qint64 n)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen(1);
    gen.fillRange(reinterpret_cast<quint32 *>(b.data()), n / 4);
    return b;
}

QByteArray floats(qint64 n, float base, float spread)
{
    QByteArray b(n * 4, Qt::Uninitialized);
    auto *f = reinterpret_cast<float *>(b.data());
    QRandomGenerator gen(2);
    for (qint64 i = 0; i < n; ++i)
        f[i] = base + float(gen.generateDouble() - 0.5) * spread;
    return b;
}

QString writeModel(const QString &dir, const Shape &s)
{
    QDir().mkpath(dir);
    const QJsonObject config{{"model_type", "qwen2"}, {"hidden_size", s.hidden}, {"num_hidden_layers", s.layers},
                             {"intermediate_size", s.intermediate}, {"num_attention_heads", s.heads},
                             {"num_key_value_heads", s.kvHeads}, {"vocab_size", s.vocabulary}, {"tie_word_embeddings", true},
                             {"quantization", QJsonObject{{"group_size", s.groupSize}, {"bits", 4}}}};
    QFile c(dir + QStringLiteral("/config.json"));
    c.open(QIODevice::WriteOnly);
    c.write(QJsonDocument(config).toJson());
    QJsonObject vocab;
    for (int b = 0; b < 256; ++b) {
        static const QString printable = [] {
            QString p;
            for (int i = 0; i < 256; ++i)
                p += QChar(((i >= '!' && i <= '~') || (i >= 0xA1 && i <= 0xAC) || (i >= 0xAE)) ? i : 0);
            return p;
        }();
        int n = 0;
        for (int i = 0; i < b; ++i)
            n += printable[i].isNull();
        vocab.insert(printable[b].isNull() ? QString(QChar(256 + n)) : QString(printable[b]), b);
    }
    QJsonArray added{QJsonObject{{"id", 256}, {"content", "<|im_start|>"}}, QJsonObject{{"id", 257}, {"content", "<|im_end|>"}}};
    QFile t(dir + QStringLiteral("/tokenizer.json"));
    t.open(QIODevice::WriteOnly);
    t.write(QJsonDocument(QJsonObject{{"model", QJsonObject{{"type", "BPE"}, {"vocab", vocab}, {"merges", QJsonArray{}}}},
                                      {"added_tokens", added}})
                .toJson());

    SafetensorsWriter w;
    auto linear = [&](const std::string &name, qint64 out, qint64 in, bool bias) {
        w.add(name + ".weight", "U32", {out, in / 8}, randomBytes(out * in / 2));
        w.add(name + ".scales", "F32", {out, in / s.groupSize}, floats(out * in / s.groupSize, 0.004f, 0.002f));
        w.add(name + ".biases", "F32", {out, in / s.groupSize}, floats(out * in / s.groupSize, -0.03f, 0.01f));
        if (bias)
            w.add(name + ".bias", "F32", {out}, floats(out, 0, 0.02f));
    };
    const qint64 kv = qint64(s.kvHeads) * (s.hidden / s.heads);
    linear("model.embed_tokens", s.vocabulary, s.hidden, false);
    w.add("model.norm.weight", "F32", {s.hidden}, floats(s.hidden, 1, 0.1f));
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        linear(p + ".self_attn.q_proj", s.hidden, s.hidden, true);
        linear(p + ".self_attn.k_proj", kv, s.hidden, true);
        linear(p + ".self_attn.v_proj", kv, s.hidden, true);
        linear(p + ".self_attn.o_proj", s.hidden, s.hidden, false);
        linear(p + ".mlp.gate_proj", s.intermediate, s.hidden, false);
        linear(p + ".mlp.up_proj", s.intermediate, s.hidden, false);
        linear(p + ".mlp.down_proj", s.hidden, s.intermediate, false);
        w.add(p + ".input_layernorm.weight", "F32", {s.hidden}, floats(s.hidden, 1, 0.1f));
        w.add(p + ".post_attention_layernorm.weight", "F32", {s.hidden}, floats(s.hidden, 1, 0.1f));
    }
    w.write(dir + QStringLiteral("/model.safetensors"));
    return dir;
}

struct Loaded
{
    QTemporaryDir dir;
    std::unique_ptr<LanguageModelRuntime> runtime = std::make_unique<LanguageModelRuntime>();
    std::shared_ptr<ModelContainer> container;
    double loadSeconds = 0;
};

Loaded &model(int index)
{
    static std::map<int, std::unique_ptr<Loaded>> cache;
    auto &slot = cache[index];
    if (!slot) {
        slot = std::make_unique<Loaded>();
        const QString folder = writeModel(slot->dir.filePath(QString::fromLatin1(shapes[index].name)), shapes[index]);
        QElapsedTimer timer;
        timer.start();
        slot->container = LanguageModelRuntime::loadFromDirectory(configurationFor(QStringLiteral("bench/model")), folder, *slot->runtime);
        slot->loadSeconds = timer.nsecsElapsed() / 1e9;
    }
    return *slot;
}

GenerateResult run(Loaded &m, int promptTokens, int newTokens)
{
    GenerateParameters p;
    p.temperature = 0;
    p.maxTokens = newTokens;
    LMInput input;
    for (int i = 0; i < promptTokens; ++i)
        input.tokens.push_back(i % 256);
    auto future = m.container->perform<GenerateResult>([input, p](ModelContext &c) {
        return c.generate(input, p, {});
    });
    future.waitForFinished();
    return future.result();
}

// args: shape index, prompt tokens, new tokens, threads (0: all cores)
void BM_Generate(benchmark::State &state)
{
    Loaded &m = model(int(state.range(0)));
    LanguageModelRuntime::setComputeThreads(int(state.range(3)));
    state.SetLabel(QStringLiteral("%1, %2 threads").arg(QString::fromLatin1(shapes[state.range(0)].name))
                       .arg(state.range(3) ? QString::number(state.range(3)) : QStringLiteral("all")).toStdString());
    double prefill = 0, decode = 0;
    int runs = 0;
    for (auto _ : state) {
        const GenerateResult r = run(m, int(state.range(1)), int(state.range(2)));
        prefill += r.promptTokensPerSecond();
        decode += r.tokensPerSecond();
        ++runs;
    }
    state.counters["prefill_tok_s"] = prefill / runs;
    state.counters["decode_tok_s"] = decode / runs;
    state.counters["load_s"] = m.loadSeconds;
}

// The decoding limit: a token reads every weight byte once, so bandwidth / weight bytes.
void BM_MemoryBandwidth(benchmark::State &state)
{
    const int threads = state.range(0) ? int(state.range(0)) : int(std::thread::hardware_concurrency());
    static std::vector<std::uint64_t> data(std::size_t(512) << 20 >> 3, 1); // 512 MiB
    double seconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        std::vector<std::thread> workers;
        std::vector<std::uint64_t> sums(threads);
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, threads, &sums] {
                const std::size_t n = data.size(), from = n * t / threads, to = n * (t + 1) / threads;
                // Four independent chains of one-cycle operations: memory, not arithmetic, is the limit.
                std::uint64_t a = 0, b = 0, c = 0, d = 0;
                for (std::size_t i = from; i + 3 < to; i += 4) {
                    a ^= data[i];
                    b ^= data[i + 1];
                    c ^= data[i + 2];
                    d ^= data[i + 3];
                }
                sums[t] = a ^ b ^ c ^ d;
            });
        }
        for (auto &w : workers)
            w.join();
        seconds += timer.nsecsElapsed() / 1e9;
        benchmark::DoNotOptimize(sums);
    }
    const double gbPerSecond = double(data.size() * 8) * state.iterations() / seconds / 1e9;
    // Bytes of weights per token of the 1.5B shape: packed 4-bit values plus float32 scales and biases.
    const Shape &s = shapes[1];
    const double kv = double(s.kvHeads) * (s.hidden / s.heads);
    const double perLayer = double(s.hidden) * s.hidden * 2 + 2 * kv * s.hidden + 3.0 * s.hidden * s.intermediate;
    const double weights = perLayer * s.layers + double(s.vocabulary) * s.hidden;
    const double bytes = weights / 2 + weights / s.groupSize * 8;
    state.counters["GB_s"] = gbPerSecond;
    state.counters["decode_limit_tok_s"] = gbPerSecond * 1e9 / bytes;
}

} // namespace

BENCHMARK(BM_MemoryBandwidth)->Arg(2)->Arg(0)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Generate)
    ->Args({0, 64, 64, 0})
    ->Args({0, 512, 64, 0})
    ->Args({1, 128, 16, 2})
    ->Args({1, 128, 16, 0})
    ->Args({1, 512, 4, 0})->Unit(benchmark::kMillisecond)->Iterations(2);

CORVEL_BENCHMARK_MAIN(QCoreApplication)
