// Speed and memory of our language-model runtime on random weights of the exact shape and storage
// of mlx-community/Qwen2.5-1.5B-Instruct-4bit, and the machine's decode limit from its memory
// bandwidth. One measurement a process, one JSON object a line on stdout, so that
// Benchmarks/compare_mlx_lm.sh can run mlx-lm on the same folder and put both side by side.
//
//   bench_language_model --write-model                 write the model (or keep a complete one)
//   bench_language_model --bandwidth --threads N       read bandwidth and the decode limit
//   bench_language_model --generate --prompt P --new N --threads N --repeats R
//   bench_language_model --kernel --m M --n N --k K --threads N --repeats R
//       one 4-bit product [M, K] x [N, K]^T (groups of 64, bfloat16 scales), best of R:
//       steadier than a whole generation for weighing one kernel against another
//
// The folder is CORVEL_BENCH_MODEL_DIR (or --model DIR); without either, a temporary one.
// --threads 0 means all cores. Without a mode it runs a short set by hand.
#include "BpeTokenizer.h"
#include "CpuKernels.h"
#include "LanguageModelRuntime.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace LanguageModel;

namespace {

struct Shape
{
    int hidden = 1536, layers = 28, heads = 12, kvHeads = 2, intermediate = 8960, vocabulary = 151936, groupSize = 64;
    int kvWidth() const { return kvHeads * (hidden / heads); }
};
const Shape shape;

// Token ids of the hub model's tokenizer: 151643 byte-level BPE entries, then the specials.
constexpr int regularTokens = 151643;
constexpr int endOfText = 151643, imStart = 151644, imEnd = 151645;

// Bumped whenever the files written change, so that an older folder is written anew.
const char *const formatStamp = "qwen2.5-1.5b-4bit random v1";

// The prompt both runtimes get: spread over the regular vocabulary, never a special token.
// Benchmarks/mlx_lm_generate.py computes the same ids.
std::vector<int> promptTokens(int count)
{
    std::vector<int> ids(count);
    for (int i = 0; i < count; ++i)
        ids[i] = 256 + int((std::int64_t(i) * 7919 + 13) % (regularTokens - 256));
    return ids;
}

void emit(const QJsonObject &o)
{
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

double peakResidentMiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

int coreCount()
{
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// ---- Writing the model -------------------------------------------------------------------

class Random
{
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    float uniform() { return float(next() >> 40) / float(1 << 24); } // [0, 1)

private:
    std::uint64_t m_state;
};

std::uint16_t bfloat16(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    bits += 0x7FFF + ((bits >> 16) & 1); // round to nearest even
    return std::uint16_t(bits >> 16);
}

std::uint64_t seedOf(const std::string &name)
{
    std::uint64_t h = 1469598103934665603ull;
    for (char c : name)
        h = (h ^ std::uint8_t(c)) * 1099511628211ull;
    return h;
}

// A tensor's bytes are made as they are written: the whole model never sits in memory.
struct Tensor
{
    std::string name;
    const char *dtype;
    std::vector<qint64> shape;
    qint64 bytes;
    std::function<void(Random &, std::vector<char> &, qint64 from, qint64 count)> fill; // count in elements
    int elementSize;
};

class ModelWriter
{
public:
    ModelWriter()
    {
        const Shape &s = shape;
        // Uniform 4-bit values with bias = -7.5 scale give zero-mean weights whose deviation
        // keeps each product's output at its input's scale: activations stay finite.
        linear("model.embed_tokens", s.vocabulary, s.hidden, false, regularTokens);
        plain("model.norm.weight", s.hidden, 1.0f, 0.1f);
        for (int i = 0; i < s.layers; ++i) {
            const std::string p = "model.layers." + std::to_string(i);
            linear(p + ".self_attn.q_proj", s.hidden, s.hidden, true);
            linear(p + ".self_attn.k_proj", s.kvWidth(), s.hidden, true);
            linear(p + ".self_attn.v_proj", s.kvWidth(), s.hidden, true);
            linear(p + ".self_attn.o_proj", s.hidden, s.hidden, false);
            linear(p + ".mlp.gate_proj", s.intermediate, s.hidden, false);
            linear(p + ".mlp.up_proj", s.intermediate, s.hidden, false);
            linear(p + ".mlp.down_proj", s.hidden, s.intermediate, false);
            plain(p + ".input_layernorm.weight", s.hidden, 1.0f, 0.1f);
            plain(p + ".post_attention_layernorm.weight", s.hidden, 1.0f, 0.1f);
        }
    }

    void write(const QString &path) const
    {
        QJsonObject header{{"__metadata__", QJsonObject{{"format", "mlx"}}}};
        qint64 offset = 0;
        for (const Tensor &t : m_tensors) {
            QJsonArray dims;
            for (qint64 d : t.shape)
                dims.append(d);
            header.insert(QString::fromStdString(t.name),
                          QJsonObject{{"dtype", t.dtype}, {"shape", dims}, {"data_offsets", QJsonArray{offset, offset + t.bytes}}});
            offset += t.bytes;
        }
        QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
        json.append(QByteArray((8 - json.size() % 8) % 8, ' '));
        QSaveFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            qFatal("Cannot write %s", qPrintable(path));
        const quint64 length = json.size();
        f.write(reinterpret_cast<const char *>(&length), 8);
        f.write(json);
        std::vector<char> buffer;
        for (const Tensor &t : m_tensors) {
            Random random(seedOf(t.name));
            const qint64 elements = t.bytes / t.elementSize, chunk = (qint64(8) << 20) / t.elementSize;
            for (qint64 from = 0; from < elements; from += chunk) {
                const qint64 count = std::min(chunk, elements - from);
                buffer.resize(count * t.elementSize);
                t.fill(random, buffer, from, count);
                f.write(buffer.data(), qint64(buffer.size()));
            }
        }
        if (!f.commit())
            qFatal("Cannot write %s", qPrintable(path));
    }

private:
    static auto bf16Fill(std::function<float(Random &, qint64 index)> value)
    {
        return [value](Random &r, std::vector<char> &out, qint64 from, qint64 count) {
            auto *p = reinterpret_cast<std::uint16_t *>(out.data());
            for (qint64 i = 0; i < count; ++i)
                p[i] = bfloat16(value(r, from + i));
        };
    }

    void bf16(const std::string &name, std::vector<qint64> dims, std::function<float(Random &, qint64)> value)
    {
        qint64 n = 1;
        for (qint64 d : dims)
            n *= d;
        m_tensors.push_back({name, "BF16", std::move(dims), n * 2, bf16Fill(std::move(value)), 2});
    }

    void plain(const std::string &name, qint64 n, float base, float spread)
    {
        bf16(name, {n}, [base, spread](Random &r, qint64) { return base + (r.uniform() - 0.5f) * spread; });
    }

    // Rows from liveRows on have zero scales and biases: their logit is 0 while the live rows'
    // maximum is several deviations above it, so greedy decoding never picks an end-of-answer
    // token or an id the tokenizer lacks, and the count of new tokens is what was asked.
    void linear(const std::string &name, qint64 out, qint64 in, bool withBias, qint64 liveRows = -1)
    {
        const qint64 groups = in / shape.groupSize;
        m_tensors.push_back({name + ".weight", "U32", {out, in / 8}, out * in / 2,
                             [](Random &r, std::vector<char> &buffer, qint64, qint64 count) {
                                 auto *p = reinterpret_cast<std::uint32_t *>(buffer.data());
                                 for (qint64 i = 0; i < count; ++i)
                                     p[i] = std::uint32_t(r.next());
                             },
                             4});
        const float scale = 1.0f / (4.61f * std::sqrt(float(in)));
        auto live = [liveRows, groups](qint64 index) { return liveRows < 0 || index / groups < liveRows; };
        bf16(name + ".scales", {out, groups},
             [=](Random &r, qint64 i) { return live(i) ? scale * (0.9f + 0.2f * r.uniform()) : 0.0f; });
        bf16(name + ".biases", {out, groups},
             [=](Random &r, qint64 i) { return live(i) ? -scale * (7.5f + (r.uniform() - 0.5f)) : 0.0f; });
        if (withBias)
            plain(name + ".bias", out, 0.0f, 0.04f);
    }

    std::vector<Tensor> m_tensors;
};

QString byteChar(int b)
{
    return QString(BpeTokenizer::byteCharacter(static_cast<unsigned char>(b)));
}

QJsonObject addedToken(int id, const char *content)
{
    return QJsonObject{{"id", id},         {"content", content}, {"single_word", false}, {"lstrip", false},
                       {"rstrip", false},  {"normalized", false}, {"special", true}};
}

QByteArray jsonString(const QString &text)
{
    QByteArray out = "\"";
    for (QChar c : text) {
        if (c == u'"' || c == u'\\')
            out += '\\';
        out += QString(c).toUtf8();
    }
    return out + '"';
}

// A byte-level BPE tokenizer with the hub model's layout: 256 byte tokens, every byte pair,
// then three-byte tokens up to 151643 entries, each made by a merge, and the ChatML specials.
void writeTokenizer(const QString &dir)
{
    // Vocabulary and merges as text: a QJsonObject of 151643 keys is built in quadratic time.
    QByteArray vocab = "{", merges = "[";
    auto add = [&vocab, &merges](const QString &left, const QString &right, int id) {
        if (id > 0)
            vocab += ',';
        vocab += jsonString(left + right) + ':' + QByteArray::number(id);
        if (!right.isEmpty()) {
            if (merges.size() > 1)
                merges += ',';
            merges += jsonString(left + u' ' + right);
        }
    };
    int id = 0;
    for (int b = 0; b < 256; ++b)
        add(byteChar(b), QString(), id++);
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b)
            add(byteChar(a), byteChar(b), id++);
    }
    for (int k = 0; id < regularTokens; ++k)
        add(byteChar(k / 256 / 256 % 256) + byteChar(k / 256 % 256), byteChar(k % 256), id++);
    vocab += '}';
    merges += ']';
    const QJsonObject byteLevel{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
    const QString split = QStringLiteral(R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)");
    const QJsonObject tokenizer{
        {"version", "1.0"},
        {"truncation", QJsonValue::Null},
        {"padding", QJsonValue::Null},
        {"added_tokens", QJsonArray{addedToken(endOfText, "<|endoftext|>"), addedToken(imStart, "<|im_start|>"),
                                    addedToken(imEnd, "<|im_end|>")}},
        {"normalizer", QJsonObject{{"type", "NFC"}}},
        {"pre_tokenizer",
         QJsonObject{{"type", "Sequence"},
                     {"pretokenizers", QJsonArray{QJsonObject{{"type", "Split"}, {"pattern", QJsonObject{{"Regex", split}}},
                                                              {"behavior", "Isolated"}, {"invert", false}},
                                                  byteLevel}}}},
        {"post_processor", byteLevel},
        {"decoder", byteLevel},
        {"model", QJsonObject{{"type", "BPE"}, {"dropout", QJsonValue::Null}, {"unk_token", QJsonValue::Null},
                              {"continuing_subword_prefix", ""}, {"end_of_word_suffix", ""}, {"fuse_unk", false},
                              {"byte_fallback", false}, {"ignore_merges", false}, {"vocab", "@vocab@"}, {"merges", "@merges@"}}},
    };
    QJsonObject decoderEntries;
    for (auto [tokenId, content] : {std::pair{endOfText, "<|endoftext|>"}, {imStart, "<|im_start|>"}, {imEnd, "<|im_end|>"}}) {
        QJsonObject entry = addedToken(tokenId, content);
        entry.remove(QStringLiteral("id"));
        decoderEntries.insert(QString::number(tokenId), entry);
    }
    const QJsonObject tokenizerConfig{
        {"add_prefix_space", false},
        {"added_tokens_decoder", decoderEntries},
        {"bos_token", QJsonValue::Null},
        {"chat_template", "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + "
                          "'<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"},
        {"clean_up_tokenization_spaces", false},
        {"eos_token", "<|im_end|>"},
        {"errors", "replace"},
        {"model_max_length", 131072},
        {"pad_token", "<|endoftext|>"},
        {"split_special_tokens", false},
        {"tokenizer_class", "Qwen2Tokenizer"},
        {"unk_token", QJsonValue::Null},
    };
    auto save = [&dir](const char *name, const QByteArray &text) {
        QSaveFile f(dir + u'/' + QLatin1String(name));
        f.open(QIODevice::WriteOnly);
        f.write(text);
        if (!f.commit())
            qFatal("Cannot write %s", name);
    };
    save("tokenizer.json", QJsonDocument(tokenizer).toJson(QJsonDocument::Compact).replace("\"@vocab@\"", vocab).replace("\"@merges@\"", merges));
    save("tokenizer_config.json", QJsonDocument(tokenizerConfig).toJson());
}

void writeConfig(const QString &dir)
{
    const Shape &s = shape;
    const QJsonObject config{
        {"architectures", QJsonArray{"Qwen2ForCausalLM"}},
        {"attention_dropout", 0.0},
        {"bos_token_id", endOfText},
        {"eos_token_id", imEnd},
        {"hidden_act", "silu"},
        {"hidden_size", s.hidden},
        {"initializer_range", 0.02},
        {"intermediate_size", s.intermediate},
        {"max_position_embeddings", 32768},
        {"max_window_layers", 21},
        {"model_type", "qwen2"},
        {"num_attention_heads", s.heads},
        {"num_hidden_layers", s.layers},
        {"num_key_value_heads", s.kvHeads},
        {"quantization", QJsonObject{{"group_size", s.groupSize}, {"bits", 4}}},
        {"rms_norm_eps", 1e-6},
        {"rope_scaling", QJsonValue::Null},
        {"rope_theta", 1000000.0},
        {"sliding_window", 32768},
        {"tie_word_embeddings", true},
        {"torch_dtype", "bfloat16"},
        {"use_cache", true},
        {"use_sliding_window", false},
        {"vocab_size", s.vocabulary},
    };
    const QJsonObject generation{{"bos_token_id", endOfText}, {"eos_token_id", QJsonArray{imEnd, endOfText}}, {"do_sample", false}};
    for (auto [name, o] : {std::pair{"config.json", config}, {"generation_config.json", generation}}) {
        QSaveFile f(dir + u'/' + QLatin1String(name));
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(o).toJson());
        if (!f.commit())
            qFatal("Cannot write %s", name);
    }
}

// Writes the folder unless a complete one of this format is there; the stamp goes last.
bool ensureModel(const QString &dir)
{
    const QString stampPath = dir + QStringLiteral("/.corvel-bench-model");
    QFile stamp(stampPath);
    if (stamp.open(QIODevice::ReadOnly) && stamp.readAll() == formatStamp)
        return false;
    stamp.close();
    QFile::remove(stampPath);
    QDir().mkpath(dir);
    writeConfig(dir);
    writeTokenizer(dir);
    ModelWriter().write(dir + QStringLiteral("/model.safetensors"));
    QSaveFile s(stampPath);
    s.open(QIODevice::WriteOnly);
    s.write(formatStamp);
    s.commit();
    return true;
}

// Bytes a decoding step reads: every linear layer's packed values, bf16 scales and biases
// (the tied output head included) and one embedding row.
double weightBytesPerToken()
{
    const Shape &s = shape;
    auto bytes = [&s](double out, double in) { return out * in / 2 + out * in / s.groupSize * 2 * 2; };
    const double perLayer = bytes(s.hidden, s.hidden) * 2 + bytes(s.kvWidth(), s.hidden) * 2 + bytes(s.intermediate, s.hidden) * 2
        + bytes(s.hidden, s.intermediate);
    return perLayer * s.layers + bytes(s.vocabulary, s.hidden) + bytes(1, s.hidden);
}

// ---- Measurements ------------------------------------------------------------------------

// Read-only streaming over a buffer far larger than the caches: the best of several passes.
// The threads stay up between passes and start each together; a pass cuts the buffer into
// pieces of 2 MiB that each thread takes in turn, so a thread the machine has not scheduled
// leaves its share to the others instead of stretching the pass, as decoding's loops do.
QJsonObject measureBandwidth(int threads, int mib, int passes)
{
    using Lane = std::uint64_t __attribute__((vector_size(32)));
    const std::size_t lanes = (std::size_t(mib) << 20) / sizeof(Lane), piece = (std::size_t(2) << 20) / sizeof(Lane);
    const std::size_t pieces = (lanes + piece - 1) / piece;
    std::vector<Lane> data(lanes);
    std::vector<Lane> sums(threads);
    std::atomic<int> generation{0}, ready{0};
    std::atomic<std::size_t> nextPiece{0};
    auto readPieces = [&](int t) {
        Lane a{}, b{}, c{}, d{};
        for (std::size_t p = nextPiece++; p < pieces; p = nextPiece++) {
            const Lane *from = data.data() + p * piece, *to = data.data() + std::min(lanes, (p + 1) * piece);
            // Four independent chains: loads, not the xor, set the pace.
            for (; from + 4 <= to; from += 4) {
                a ^= from[0];
                b ^= from[1];
                c ^= from[2];
                d ^= from[3];
            }
            for (; from < to; ++from)
                a ^= *from;
        }
        sums[t] ^= a ^ b ^ c ^ d;
    };
    // Each thread touches its own part first, so pages are resident before timing.
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (std::size_t i = lanes * t / threads; i < lanes * (t + 1) / threads; ++i)
                data[i] = Lane{std::uint64_t(i), std::uint64_t(t), 1, 2};
            for (int seen = 0;;) {
                ready.fetch_add(1);
                while (generation.load() == seen)
                    std::this_thread::yield();
                if ((seen = generation.load()) < 0)
                    return;
                readPieces(t);
            }
        });
    }
    for (std::size_t i = 0; i < lanes / threads; ++i)
        data[i] = Lane{std::uint64_t(i), 0, 1, 2};
    std::vector<double> rates;
    for (int pass = 0; pass < passes + 1; ++pass) {
        while (ready.load() < threads - 1)
            std::this_thread::yield();
        ready.store(0);
        nextPiece.store(0);
        QElapsedTimer timer;
        timer.start();
        generation.store(pass + 1);
        readPieces(0);
        // The pass ends when every piece is read: the helpers check in once they are through.
        while (ready.load() < threads - 1)
            std::this_thread::yield();
        const double seconds = timer.nsecsElapsed() / 1e9;
        if (pass > 0) // the first pass only warms up
            rates.push_back(double(lanes * sizeof(Lane)) / seconds / 1e9);
    }
    generation.store(-1);
    for (auto &w : workers)
        w.join();
    std::uint64_t check = 0;
    for (const Lane &s : sums)
        check ^= s[0] ^ s[1] ^ s[2] ^ s[3];
    std::sort(rates.begin(), rates.end());
    const double best = rates.back();
    return QJsonObject{{"kind", "bandwidth"},
                       {"threads", threads},
                       {"buffer_mib", mib},
                       {"passes", passes},
                       {"best_gb_s", best},
                       {"median_gb_s", rates[rates.size() / 2]},
                       {"weight_bytes_per_token", weightBytesPerToken()},
                       {"decode_limit_tok_s", best * 1e9 / weightBytesPerToken()},
                       {"checksum", double(check & 0xFFFF)}};
}

GenerateResult generate(ModelContainer &container, const std::vector<int> &prompt, int newTokens)
{
    GenerateParameters p;
    p.temperature = 0;
    p.seed = 1;
    p.maxTokens = newTokens;
    LMInput input;
    input.tokens = prompt;
    auto future = container.perform<GenerateResult>([input, p](ModelContext &c) { return c.generate(input, p, {}); });
    future.waitForFinished();
    return future.result();
}

// Loads once, warms up on a short prompt, then runs the same generation repeats times, a line each.
int measureGeneration(const QString &dir, int threads, int promptLength, int newTokens, int repeats)
{
    LanguageModelRuntime::setComputeThreads(threads);
    // Declared before the runtime, so that the runtime is ended (its workers joined) first.
    std::shared_ptr<ModelContainer> container;
    LanguageModelRuntime runtime;
    QElapsedTimer timer;
    timer.start();
    container = LanguageModelRuntime::loadFromDirectory(
        LanguageModelRuntime::makeConfiguration(QStringLiteral("bench/qwen2.5-1.5b-4bit-random"), QStringLiteral("main"),
                                                std::nullopt, QString(), {}),
        dir, runtime);
    const double loadSeconds = timer.nsecsElapsed() / 1e9;
    const QJsonObject common{{"runtime", "ours"},
                             {"threads", threads ? threads : coreCount()},
                             {"prompt", promptLength},
                             {"new", newTokens}};
    auto line = [&common](QJsonObject o) {
        for (auto it = common.begin(); it != common.end(); ++it)
            o.insert(it.key(), it.value());
        o.insert(QStringLiteral("peak_rss_mib"), peakResidentMiB());
        // What of that mlx holds: arrays at their peak, and freed buffers it keeps for reuse.
        const LanguageModelRuntime::MemoryUse mlx = LanguageModelRuntime::memoryUse();
        o.insert(QStringLiteral("mlx_peak_mib"), double(mlx.peakBytes) / (1 << 20));
        o.insert(QStringLiteral("mlx_cache_mib"), double(mlx.cachedBytes) / (1 << 20));
        emit(o);
    };
    line({{"kind", "load"}, {"load_s", loadSeconds}});
    generate(*container, promptTokens(16), 4);
    const std::vector<int> prompt = promptTokens(promptLength);
    bool allComplete = true;
    for (int r = 0; r < repeats; ++r) {
        const GenerateResult g = generate(*container, prompt, newTokens);
        const int produced = int(g.tokens.size());
        allComplete = allComplete && produced == newTokens;
        // The first new token comes with the prompt's time; decoding is the steps after it.
        QJsonObject o{{"kind", "run"},
                      {"repeat", r},
                      {"prefill_tok_s", g.promptTokensPerSecond()},
                      {"prompt_s", g.promptSeconds},
                      {"tokens", produced},
                      {"complete", produced == newTokens}};
        if (produced > 1 && g.generateSeconds > 0)
            o.insert(QStringLiteral("decode_tok_s"), (produced - 1) / g.generateSeconds);
        if (r == 0) {
            QJsonArray first;
            for (int i = 0; i < std::min(produced, 8); ++i)
                first.append(g.tokens[i]);
            o.insert(QStringLiteral("first_tokens"), first);
        }
        line(o);
    }
    line({{"kind", "done"}, {"complete", allComplete}});
    return allComplete ? 0 : 3;
}

QJsonObject measureKernel(int m, int n, int k, int threads, int repeats)
{
    namespace mx = mlx::core;
    mx::set_default_device(mx::Device::cpu);
    setKernelThreads(threads);
    std::vector<float> x(std::size_t(m) * k);
    std::vector<std::uint32_t> w(std::size_t(n) * k / 8);
    std::vector<float> tables(std::size_t(n) * k / 64);
    std::uint64_t state = 88172645463325252ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (float &v : x)
        v = float(int(next() % 2001) - 1000) / 1000.0f;
    for (std::uint32_t &v : w)
        v = std::uint32_t(next());
    for (float &v : tables)
        v = 0.01f;
    const mx::array xa(x.data(), {m, k}, mx::float32), wa(w.data(), {n, k / 8}, mx::uint32);
    const mx::array sa = mx::astype(mx::array(tables.data(), {n, k / 64}, mx::float32), mx::bfloat16);
    mx::eval(sa);
    double best = 1e30;
    for (int r = 0; r < repeats + 1; ++r) {
        mx::array y = quantizedMatmul4(xa, wa, sa, sa, 64);
        QElapsedTimer timer;
        timer.start();
        mx::eval(y);
        if (r > 0) // the first warms up
            best = std::min(best, timer.nsecsElapsed() / 1e9);
    }
    return QJsonObject{{"kind", "kernel"}, {"m", m}, {"n", n}, {"k", k}, {"threads", threads},
                       {"best_s", best}, {"gmac_s", double(m) * n * k / best / 1e9}};
}

QString argument(const QStringList &args, const QString &name, const QString &fallback)
{
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto number = [&args](const char *name, int fallback) {
        return argument(args, QLatin1String(name), QString::number(fallback)).toInt();
    };
    QTemporaryDir temporary;
    QString dir = argument(args, QStringLiteral("--model"), qEnvironmentVariable("CORVEL_BENCH_MODEL_DIR"));
    if (dir.isEmpty())
        dir = temporary.path();
    const int threads = number("--threads", 0);

    if (args.contains(QStringLiteral("--bandwidth"))) {
        emit(measureBandwidth(threads ? threads : coreCount(), std::max(512, number("--mib", 1024)), number("--passes", 10)));
        return 0;
    }
    if (args.contains(QStringLiteral("--kernel"))) {
        emit(measureKernel(number("--m", 512), number("--n", 1536), number("--k", 8960), threads, number("--repeats", 10)));
        return 0;
    }
    const bool writeOnly = args.contains(QStringLiteral("--write-model"));
    if (writeOnly || !args.contains(QStringLiteral("--generate"))) {
        QElapsedTimer timer;
        timer.start();
        const bool written = ensureModel(dir);
        emit(QJsonObject{{"kind", "model"}, {"dir", QFileInfo(dir).absoluteFilePath()}, {"written", written},
                         {"seconds", timer.nsecsElapsed() / 1e9}, {"weight_bytes_per_token", weightBytesPerToken()}});
        if (writeOnly)
            return 0;
        // By hand: a short set in this one process (the script runs each in its own).
        for (int t : {2, 0})
            emit(measureBandwidth(t ? t : coreCount(), 1024, 3));
        return measureGeneration(dir, threads, number("--prompt", 128), number("--new", 16), number("--repeats", 1));
    }
    if (!QFileInfo::exists(dir + QStringLiteral("/.corvel-bench-model")))
        ensureModel(dir);
    return measureGeneration(dir, threads, number("--prompt", 128), number("--new", 16), number("--repeats", 3));
}
