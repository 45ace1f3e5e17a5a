#include "TinyModel.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <mlx/mlx.h>

namespace mx = mlx::core;

namespace TinyModel {

namespace {

QString byteChar(int b)
{
    // GPT-2's byte-to-character table, written out independently of the tokenizer.
    static QList<int> order = [] {
        QList<int> bs;
        for (int i = '!'; i <= '~'; ++i) bs << i;
        for (int i = 0xA1; i <= 0xAC; ++i) bs << i;
        for (int i = 0xAE; i <= 0xFF; ++i) bs << i;
        return bs;
    }();
    if (order.contains(b))
        return QString(QChar(b));
    int n = 0;
    for (int i = 0; i < b; ++i) {
        if (!order.contains(i))
            ++n;
    }
    return QString(QChar(256 + n));
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
}

} // namespace

QStringList merges()
{
    return {QStringLiteral("Ġ t"), QStringLiteral("h e"), QStringLiteral("Ġt he"), QStringLiteral("b c"),
            QStringLiteral("a b"), QStringLiteral("1 2"), QStringLiteral("n '"), QStringLiteral("l l"),
            QStringLiteral("o Ġ"), QStringLiteral("Ã ¼")};
}

QByteArray tokenizerJson()
{
    QJsonObject vocab;
    for (int b = 0; b < 256; ++b)
        vocab.insert(byteChar(b), b);
    int next = 256;
    for (const QString &m : merges())
        vocab.insert(QString(m).remove(u' '), next++);
    QJsonArray added;
    for (const char *special : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"})
        added.append(QJsonObject{{"id", next++}, {"content", QString::fromLatin1(special)}, {"special", true}});
    const QString pattern = QStringLiteral(
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)");
    const QJsonObject root{
        {"version", "1.0"},
        {"added_tokens", added},
        {"normalizer", QJsonObject{{"type", "NFC"}}},
        {"pre_tokenizer",
         QJsonObject{{"type", "Sequence"},
                     {"pretokenizers",
                      QJsonArray{QJsonObject{{"type", "Split"}, {"pattern", QJsonObject{{"Regex", pattern}}},
                                             {"behavior", "Isolated"}, {"invert", false}},
                                 QJsonObject{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}}},
        {"decoder", QJsonObject{{"type", "ByteLevel"}}},
        {"model", QJsonObject{{"type", "BPE"}, {"vocab", vocab}, {"merges", QJsonArray::fromStringList(merges())}}},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

void write(const QString &folder, const Shape &s, unsigned seed, std::optional<int> alwaysAnswers)
{
    const bool planted = alwaysAnswers.has_value();
    QDir().mkpath(folder);
    const int headDim = s.hidden / s.heads;
    const QJsonObject config{
        {"model_type", "qwen2"}, {"hidden_size", s.hidden}, {"num_hidden_layers", s.layers},
        {"intermediate_size", s.intermediate}, {"num_attention_heads", s.heads}, {"num_key_value_heads", s.kvHeads},
        {"vocab_size", s.vocabulary}, {"rms_norm_eps", 1e-6}, {"rope_theta", 1000000.0}, {"tie_word_embeddings", !planted},
        {"eos_token_id", 256 + int(merges().size())},
        {"quantization", QJsonObject{{"group_size", s.groupSize}, {"bits", s.bits}}},
    };
    writeFile(folder + QStringLiteral("/config.json"), QJsonDocument(config).toJson());
    writeFile(folder + QStringLiteral("/generation_config.json"),
              QJsonDocument(QJsonObject{{"eos_token_id", QJsonArray{256 + int(merges().size()) + 2}}}).toJson());
    writeFile(folder + QStringLiteral("/tokenizer.json"), tokenizerJson());

    mx::array key = mx::random::key(seed);
    std::unordered_map<std::string, mx::array> tensors;
    auto random = [&key](mx::Shape shape, float scale) {
        auto [next, sub] = mx::random::split(key);
        key = next;
        return mx::multiply(mx::random::normal(shape, mx::float32, std::nullopt, std::nullopt, sub), mx::array(scale));
    };
    // Packed zeros with zero scales: every weight of a row is that row's group bias.
    auto constantRows = [&](const std::string &name, int out, int in, const mx::array &rowValues) {
        tensors.insert_or_assign(name + ".weight", mx::zeros({out, in * s.bits / 32}, mx::uint32));
        tensors.insert_or_assign(name + ".scales", mx::zeros({out, in / s.groupSize}, mx::float16));
        tensors.insert_or_assign(name + ".biases",
                                 mx::astype(mx::broadcast_to(mx::reshape(rowValues, {-1, 1}), {out, in / s.groupSize}), mx::float16));
    };
    auto quantized = [&](const std::string &name, int out, int in) {
        if (planted)
            return constantRows(name, out, in, mx::zeros({out}));
        auto parts = mx::quantize(random({out, in}, 0.08f), s.groupSize, s.bits);
        tensors.insert_or_assign(name + ".weight", parts[0]);
        tensors.insert_or_assign(name + ".scales", mx::astype(parts[1], mx::float16));
        tensors.insert_or_assign(name + ".biases", mx::astype(parts[2], mx::float16));
    };
    auto norm = [&](const std::string &name, int n) {
        tensors.insert_or_assign(name, mx::astype(planted ? mx::ones({n}) : mx::add(mx::array(1.0f), random({n}, 0.1f)), mx::float16));
    };
    auto bias = [&](const std::string &name, int n) {
        tensors.insert_or_assign(name, mx::astype(planted ? mx::zeros({n}) : random({n}, 0.05f), mx::float16));
    };
    if (planted) {
        constantRows("model.embed_tokens", s.vocabulary, s.hidden, mx::ones({s.vocabulary}));
        constantRows("lm_head", s.vocabulary, s.hidden,
                     mx::astype(mx::equal(mx::arange(s.vocabulary), mx::array(*alwaysAnswers)), mx::float32));
    } else {
        quantized("model.embed_tokens", s.vocabulary, s.hidden);
    }
    norm("model.norm.weight", s.hidden);
    const int kvDim = s.kvHeads * headDim;
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        quantized(p + ".self_attn.q_proj", s.hidden, s.hidden);
        quantized(p + ".self_attn.k_proj", kvDim, s.hidden);
        quantized(p + ".self_attn.v_proj", kvDim, s.hidden);
        quantized(p + ".self_attn.o_proj", s.hidden, s.hidden);
        bias(p + ".self_attn.q_proj.bias", s.hidden);
        bias(p + ".self_attn.k_proj.bias", kvDim);
        bias(p + ".self_attn.v_proj.bias", kvDim);
        quantized(p + ".mlp.gate_proj", s.intermediate, s.hidden);
        quantized(p + ".mlp.up_proj", s.intermediate, s.hidden);
        quantized(p + ".mlp.down_proj", s.hidden, s.intermediate);
        norm(p + ".input_layernorm.weight", s.hidden);
        norm(p + ".post_attention_layernorm.weight", s.hidden);
    }
    mx::save_safetensors((folder + QStringLiteral("/model.safetensors")).toStdString(), tensors, {{"format", "mlx"}});
}

} // namespace TinyModel
