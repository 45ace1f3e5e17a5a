/*
 * Loads qwen2 weights into evaluated mlx arrays and runs the decoder over chunks of tokens. The
 * constructor takes tensors by name from a temporary source, checks their shapes, joins the parts
 * that share an input and evaluates one layer at a time. A pass looks up the embeddings, runs
 * attention and the gated product of each layer with a residual sum after both, then normalises;
 * the output product follows where logits are wanted. Weight products all go through apply, which
 * picks the kernel. A pass leaves the model unchanged: what lives on between calls is the caller's
 * KVCache, so passes sharing one must be evaluated in call order.
 */
#include "Qwen2Model.h"

#include "LanguageModelError.h"
#include "CpuKernels.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <unordered_map>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using ErrorCode = LanguageModelError::Code;

namespace mx = mlx::core;

namespace {

// toInt(-1) gives -1 for a number that is not whole or does not fit an int, so 2.5 is refused like
// 0, a string or a missing key. Callers may therefore divide by the result.
int requiredInt(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble() || v.toInt(-1) <= 0)
        throw LanguageModelError(ErrorCode::modelInvalid,
                                 QStringLiteral("config.json lacks a positive \"%1\".").arg(QLatin1String(key)));
    return v.toInt();
}

using TensorMap = std::unordered_map<std::string, mx::array>;

// Freed buffers mlx keeps for reuse: a prefill layer's intermediates fit, so layer after layer
// reuses them, while what loading and a long prompt free goes back to the system.
constexpr std::size_t bufferCacheLimit = std::size_t(16) << 20;

// Rows from which a forward pass is evaluated layer by layer. mlx allocates every output of a
// graph when it hands the graph to the stream, so a whole prompt chunk at once held all 28
// layers' intermediates (400 MiB for 512 tokens); a decoding step's are small.
constexpr int layerByLayerRows = 16;

// Used in error texts: a shape of 2 by 3 reads "[2, 3]", and one without dimensions "[]".
QString shapeText(const mx::Shape &shape)
{
    QStringList parts;
    for (int d : shape)
        parts << QString::number(d);
    return u'[' + parts.join(QStringLiteral(", ")) + u']';
}

// Holds the tensors of all weight files by name until they are taken. Taking removes the entry, so
// a name can be taken once; a second attempt reports it as lacking.
class TensorSource
{
public:
    explicit TensorSource(const QStringList &files)
    {
        for (const QString &file : files) {
            try {
                auto loaded = mx::load_safetensors(file.toStdString());
                // When two files hold the same name, the later file in the list wins.
                for (auto &[name, tensor] : loaded.first)
                    m_tensors.insert_or_assign(name, tensor);
            } catch (const std::exception &e) {
                throw LanguageModelError(
                    ErrorCode::modelUnreadable,
                    QStringLiteral("The weights file %1 cannot be read: %2").arg(file, QString::fromUtf8(e.what())));
            }
        }
    }

    bool has(const std::string &name) const { return m_tensors.count(name) > 0; }

    // Pass asFloat as false for packed weights: a cast converts the value of each word, which
    // would destroy the small integers packed in its bits.
    mx::array take(const std::string &name, const mx::Shape &shape, bool asFloat = true)
    {
        auto it = m_tensors.find(name);
        if (it == m_tensors.end())
            throw LanguageModelError(
                ErrorCode::modelInvalid,
                QStringLiteral("The weights lack the tensor %1.").arg(QString::fromStdString(name)));
        if (it->second.shape() != shape)
            throw LanguageModelError(
                ErrorCode::modelInvalid,
                QStringLiteral("The tensor %1 has the shape %2, expected %3.")
                    .arg(QString::fromStdString(name), shapeText(it->second.shape()), shapeText(shape)));
        // An mx::array is a handle to shared data, so this copy is cheap. It must come before the
        // erase, which destroys the entry it is made from.
        mx::array a = it->second;
        m_tensors.erase(it); // so that a tensor merged into another is freed once that one is made
        // Compute in float32 on the CPU: half-precision scales only cost conversions here.
        if (asFloat && a.dtype() != mx::float32)
            a = mx::astype(a, mx::float32);
        return a;
    }

private:
    TensorMap m_tensors;
};

} // namespace

// A stream is made only if the thread has none yet, so calling this again keeps the existing one.
void useCpuOnThisThread()
{
    mx::set_default_device(mx::Device::cpu);
    // mlx streams belong to the thread that made them.
    if (!mx::peek_default_stream(mx::Device::cpu))
        mx::set_default_stream(mx::new_stream(mx::Device::cpu));
}

Qwen2Config Qwen2Config::fromJson(const QByteArray &json)
{
    QJsonParseError parseError;
    // Text that does not parse gives a null document, whose object is empty, so taking the object
    // before looking at the error does no harm. Valid JSON that is not an object also ends up
    // empty and fails at the model type.
    const QJsonObject o = QJsonDocument::fromJson(json, &parseError).object();
    if (parseError.error != QJsonParseError::NoError)
        throw LanguageModelError(ErrorCode::modelInvalid,
                                 QStringLiteral("config.json is not valid JSON: %1").arg(parseError.errorString()));
    const QString type = o.value(QStringLiteral("model_type")).toString();
    if (type != QStringLiteral("qwen2"))
        throw LanguageModelError(ErrorCode::modelInvalid,
                                 QStringLiteral("The model type \"%1\" is not supported; expected qwen2.").arg(type));
    Qwen2Config c;
    c.hiddenSize = requiredInt(o, "hidden_size");
    c.layerCount = requiredInt(o, "num_hidden_layers");
    c.intermediateSize = requiredInt(o, "intermediate_size");
    c.headCount = requiredInt(o, "num_attention_heads");
    // Without the key every query head has its own key and value head. A key that is present but
    // not positive still throws.
    c.kvHeadCount = o.contains(QStringLiteral("num_key_value_heads")) ? requiredInt(o, "num_key_value_heads")
                                                                      : c.headCount;
    c.vocabularySize = requiredInt(o, "vocab_size");
    c.rmsNormEps = float(o.value(QStringLiteral("rms_norm_eps")).toDouble(1e-6));
    c.ropeTheta = float(o.value(QStringLiteral("rope_theta")).toDouble(1000000.0));
    c.tiedEmbeddings = o.value(QStringLiteral("tie_word_embeddings")).toBool(true);
    // With a hidden size of 896, 14 heads and 2 key-value heads, a head is 896 / 14 = 64 wide and
    // 14 / 2 = 7 query heads share one key-value head. The check comes before headDim is derived,
    // which would otherwise be rounded down.
    if (c.hiddenSize % c.headCount != 0 || c.headCount % c.kvHeadCount != 0)
        throw LanguageModelError(ErrorCode::modelInvalid,
                                 QStringLiteral("config.json has head counts that do not divide the hidden size."));
    c.headDim = c.hiddenSize / c.headCount;
    const QJsonObject q = o.value(QStringLiteral("quantization")).toObject();
    // groupSize and bits are set together or not at all, so the rest of the code tests one and
    // dereferences both.
    if (!q.isEmpty()) {
        c.groupSize = requiredInt(q, "group_size");
        c.bits = requiredInt(q, "bits");
    }
    const QJsonValue eos = o.value(QStringLiteral("eos_token_id"));
    if (eos.isArray()) {
        for (const auto &v : eos.toArray())
            c.eosTokenIds.push_back(v.toInt());
    } else if (eos.isDouble()) {
        c.eosTokenIds.push_back(eos.toInt());
    }
    return c;
}

// mx::array(0.0f) is a placeholder for members that need a value at once; the body replaces both.
Qwen2Model::Qwen2Model(Qwen2Config config, const QStringList &files)
    : m_config(std::move(config))
    , m_embed{mx::array(0.0f), {}, {}, {}}
    , m_norm(mx::array(0.0f))
{
    mx::set_cache_limit(bufferCacheLimit);
#ifdef __GLIBC__
    // glibc raises its mapping threshold after each large free, and then keeps later large
    // buffers (the key-value caches, a chunk's products) in heaps it seldom hands back: a fixed
    // threshold keeps them mapped, so that what is freed leaves the resident set.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
    TensorSource source(files);
    const int h = m_config.hiddenSize, kvDim = m_config.kvHeadCount * m_config.headDim;
    const bool quantized = m_config.groupSize.has_value();
    // Weights per 32-bit word: 4 bits give 32 / 4 = 8, so a row of 896 weights is stored as 112
    // words.
    const int packFactor = quantized ? 32 / *m_config.bits : 1;
    // This must come before the first division by packFactor: bits above 32 make that factor 0,
    // but also leave a remainder here and are refused.
    if (quantized && (32 % *m_config.bits != 0 || h % *m_config.groupSize != 0))
        throw LanguageModelError(ErrorCode::modelInvalid,
                                 QStringLiteral("config.json has a quantization that does not fit the hidden size."));

    // Weights are stored as [out, in], one row per output. The source is captured by reference and
    // emptied as the layers are built.
    auto linear = [&](const std::string &prefix, int out, int in, bool withBias) {
        Linear l{mx::array(0.0f), {}, {}, {}};
        if (quantized) {
            l.weight = source.take(prefix + ".weight", {out, in / packFactor}, false);
            if (l.weight.dtype() != mx::uint32)
                throw LanguageModelError(ErrorCode::modelInvalid,
                                         QStringLiteral("The tensor %1.weight is not packed as uint32.")
                                             .arg(QString::fromStdString(prefix)));
            // bfloat16 scales and biases stay as stored: the product widens them for free, and
            // decoding reads them for every token.
            l.scales = source.take(prefix + ".scales", {out, in / *m_config.groupSize}, false);
            l.biases = source.take(prefix + ".biases", {out, in / *m_config.groupSize}, false);
            // Unless both are bfloat16, both become float32, so that scales and biases share one
            // type.
            if (l.scales->dtype() != mx::bfloat16 || l.biases->dtype() != mx::bfloat16) {
                l.scales = mx::astype(*l.scales, mx::float32);
                l.biases = mx::astype(*l.biases, mx::float32);
            }
        } else {
            l.weight = source.take(prefix + ".weight", {out, in});
        }
        if (withBias)
            l.bias = source.take(prefix + ".bias", {out});
        return l;
    };

    m_embed = linear("model.embed_tokens", m_config.vocabularySize, h, false);
    m_norm = source.take("model.norm.weight", {h});
    if (!m_config.tiedEmbeddings)
        m_lmHead = linear("lm_head", m_config.vocabularySize, h, false);
    // Output rows stacked: one product gives all parts side by side.
    auto merged = [](const std::vector<Linear> &parts) {
        // Dereferences the member in every part, though the callers below look at the first part
        // only. This holds because the merged parts come from linear with the same quantization
        // and the same withBias.
        auto stack = [&parts](auto member) {
            std::vector<mx::array> pieces;
            for (const Linear &l : parts)
                pieces.push_back(*(l.*member));
            return mx::concatenate(pieces, 0);
        };
        Linear l{mx::array(0.0f), {}, {}, {}};
        std::vector<mx::array> weights;
        for (const Linear &part : parts)
            weights.push_back(part.weight);
        // Packing runs along the last axis, so packed rows can be stacked like plain ones. For a
        // hidden size of 896 and a kvDim of 128, q, k and v give 896 + 128 + 128 = 1152 rows, and
        // the product has 1152 columns, q first.
        l.weight = mx::concatenate(weights, 0);
        if (parts.front().scales) {
            l.scales = stack(&Linear::scales);
            l.biases = stack(&Linear::biases);
        }
        if (parts.front().bias)
            l.bias = stack(&Linear::bias);
        return l;
    };
    // Everything is materialised here, a layer at a time so that the merged parts are freed as
    // it goes: lazy conversions must not outlive the loading thread.
    auto collect = [](std::vector<mx::array> &all, const Linear &x) {
        all.push_back(x.weight);
        for (const auto &part : {x.scales, x.biases, x.bias}) {
            if (part)
                all.push_back(*part);
        }
    };
    auto materialise = [](const std::vector<mx::array> &all) {
        try {
            // mlx loads lazily: the tensor data is read when evaluated, so a failed read can
            // surface here rather than in TensorSource.
            mx::eval(all);
        } catch (const std::exception &e) {
            throw LanguageModelError(
                ErrorCode::modelInvalid,
                QStringLiteral("The weights cannot be loaded: %1").arg(QString::fromUtf8(e.what())));
        }
    };
    std::vector<mx::array> top{m_norm};
    collect(top, m_embed);
    if (m_lmHead)
        collect(top, *m_lmHead);
    materialise(top);
    for (int i = 0; i < m_config.layerCount; ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        // The order inside merged is the column order of the joined product: q, k, v, and gate
        // before up. Changing it changes what cachedAttention and siluMultiply receive.
        Layer layer{
            merged({linear(p + ".self_attn.q_proj", h, h, true), linear(p + ".self_attn.k_proj", kvDim, h, true),
                    linear(p + ".self_attn.v_proj", kvDim, h, true)}),
            linear(p + ".self_attn.o_proj", h, h, false),
            merged({linear(p + ".mlp.gate_proj", m_config.intermediateSize, h, false),
                    linear(p + ".mlp.up_proj", m_config.intermediateSize, h, false)}),
            linear(p + ".mlp.down_proj", h, m_config.intermediateSize, false),
            source.take(p + ".input_layernorm.weight", {h}),
            source.take(p + ".post_attention_layernorm.weight", {h}),
        };
        std::vector<mx::array> all{layer.inputNorm, layer.postNorm};
        for (const Linear *x : {&layer.qkv, &layer.o, &layer.gateUp, &layer.down})
            collect(all, *x);
        materialise(all);
        m_layers.push_back(std::move(layer));
    }
    // The separate q, k, v, gate and up parts, freed by merging, are never reused.
    mx::clear_cache();
}

mx::array Qwen2Model::apply(const Linear &l, const mx::array &x) const
{
    // With 4 bits a word holds 8 weights, so a group size divisible by 8 makes each group a whole
    // number of words: 64 gives 8 words. Other layouts take mlx's own product below.
    if (l.scales && m_config.bits == 4 && *m_config.groupSize % 8 == 0)
        return quantizedMatmul4(x, l.weight, *l.scales, *l.biases, *m_config.groupSize, l.bias);
    // The true argument asks for the product with the transposed weight, as the plain branch does
    // by hand. The cast keeps the result float32 whatever the type of the scales.
    mx::array y = l.scales ? mx::astype(
                      mx::quantized_matmul(x, l.weight, *l.scales, *l.biases, true, m_config.groupSize, m_config.bits),
                      mx::float32)
                           : mx::matmul(x, mx::transpose(l.weight));
    return l.bias ? mx::add(y, *l.bias) : y;
}

mx::array Qwen2Model::hidden(const mx::array &tokens, KVCache &cache) const
{
    const int nh = m_config.headCount, nkv = m_config.kvHeadCount, hd = m_config.headDim;
    // Picks the packed rows of the given tokens together with their scales and biases and expands
    // just those, not the whole vocabulary. The result is [1, L, hiddenSize].
    mx::array h = m_embed.scales ? mx::astype(
                      mx::dequantize(mx::take(m_embed.weight, tokens, 0), mx::take(*m_embed.scales, tokens, 0),
                                     mx::take(*m_embed.biases, tokens, 0), m_config.groupSize, m_config.bits),
                      mx::float32)
                                 : mx::take(m_embed.weight, tokens, 0);
    // A fresh cache, or one with another number of layers, is rebuilt empty and starts at position
    // 0. Otherwise the pass continues at the stored offset.
    if (cache.layers.size() != m_layers.size()) {
        cache.layers.clear();
        for (size_t i = 0; i < m_layers.size(); ++i)
            cache.layers.push_back(makeAttentionCache(nkv, hd, cache.expectedPositions));
        cache.offset = 0;
    }
    // Attention scores are scaled by one over the root of the head width: 1 / 8 = 0.125 for a
    // width of 64.
    const float scale = 1.0f / std::sqrt(float(hd));
    for (size_t i = 0; i < m_layers.size(); ++i) {
        const Layer &layer = m_layers[i];
        const mx::array x = rmsNorm(h, layer.inputNorm, m_config.rmsNormEps);
        const mx::array attended = cachedAttention(cache.layers[i], cache.offset, apply(layer.qkv, x), nh,
                                                   m_config.ropeTheta, scale);
        h = mx::add(h, apply(layer.o, attended));
        const mx::array y = rmsNorm(h, layer.postNorm, m_config.rmsNormEps);
        // gateUp yields the gate and up columns side by side, twice intermediateSize; siluMultiply
        // has to bring them back to intermediateSize, the input width of down.
        h = mx::add(h, apply(layer.down, siluMultiply(apply(layer.gateUp, y))));
        // Shorter inputs, such as a single decoded token, stay one lazy graph until the caller
        // evaluates the result.
        if (tokens.shape(1) >= layerByLayerRows)
            mx::eval(h);
    }
    // Advanced once, after the loop, because all layers work at the same offset: a chunk of 512
    // tokens and then one token start at 0 and 512. It counts positions when the graph is built,
    // before they need be evaluated.
    cache.offset += tokens.shape(1);
    return rmsNorm(h, m_norm, m_config.rmsNormEps);
}

mx::array Qwen2Model::head(const mx::array &h) const
{
    // The embedding table is stored as [vocabulary, hidden], the same layout as an output layer,
    // so apply can use it directly when the embeddings are tied.
    return apply(m_lmHead ? *m_lmHead : m_embed, h);
}

std::optional<mx::array> Qwen2Model::forward(const mx::array &tokens, KVCache &cache, bool withLogits) const
{
    mx::array h = hidden(tokens, cache);
    if (!withLogits) {
        // The attention caches fill in place when h is evaluated, so the next chunk's graph
        // must not be built before.
        mx::eval(h);
        return std::nullopt;
    }
    const int length = h.shape(1);
    // Cutting to the last position before the output product avoids a vocabulary-wide row for
    // every token. With 5 tokens the slice is 4 to 5.
    h = mx::slice(h, {0, length - 1, 0}, {1, length, h.shape(2)});
    return mx::reshape(head(h), {1, m_config.vocabularySize});
}

mx::array Qwen2Model::forwardAll(const mx::array &tokens, KVCache &cache) const
{
    // Nothing is cut or evaluated here, so the caller must evaluate the result before passing the
    // same cache again.
    return head(hidden(tokens, cache));
}
