#pragma once

#include <QByteArray>
#include <QStringList>

#include <mlx/mlx.h>

#include <memory>
#include <optional>
#include <vector>

// The Qwen2 decoder on mlx: grouped-query attention with q/k/v bias, rotate-half RoPE,
// RMSNorm, SwiGLU, optionally tied embeddings; weights affine-quantized as stored by
// mlx (group size and bits from config.json) or plain floats. Internal to the runtime.

// Makes the CPU the device of mlx work on the calling thread; call first on every thread.
void useCpuOnThisThread();

struct Qwen2Config
{
    int hiddenSize = 0;
    int layerCount = 0;
    int intermediateSize = 0;
    int headCount = 0;
    int kvHeadCount = 0;
    int headDim = 0;
    int vocabularySize = 0;
    float rmsNormEps = 1e-6f;
    float ropeTheta = 1000000.0f;
    bool tiedEmbeddings = true;
    std::optional<int> groupSize; // set when the weights are quantized
    std::optional<int> bits;
    std::vector<int> eosTokenIds;

    // Throws LanguageModelError.
    static Qwen2Config fromJson(const QByteArray &json);
};

struct AttentionCache;

// Keys and values of each layer for the positions seen so far.
struct KVCache
{
    std::vector<std::shared_ptr<AttentionCache>> layers;
    int offset = 0;
    // Positions the layers make room for at once: growing while a long prompt is taken in
    // leaves the outgrown buffers to the heap, where they stay.
    int expectedPositions = 0;
};

class Qwen2Model
{
public:
    // Reads and validates every expected tensor; throws LanguageModelError naming the
    // first missing tensor or wrong shape.
    Qwen2Model(Qwen2Config config, const QStringList &safetensorFiles);

    const Qwen2Config &config() const { return m_config; }

    // tokens: [1, L] int32. Appends to the cache. Returns logits [1, V] of the last
    // position, or nothing when withLogits is false (prefill chunks before the last).
    // The cache fills when the logits are evaluated: evaluate them before the next call.
    std::optional<mlx::core::array> forward(const mlx::core::array &tokens, KVCache &cache,
                                            bool withLogits = true) const;
    // Logits of every position [1, L, V]; for tests of the incremental path.
    mlx::core::array forwardAll(const mlx::core::array &tokens, KVCache &cache) const;

private:
    struct Linear
    {
        mlx::core::array weight;
        std::optional<mlx::core::array> scales, biases, bias;
    };
    // q, k and v are one product, and so are gate and up: each product is a pass over the
    // threads, and decoding is many short passes.
    struct Layer
    {
        Linear qkv, o, gateUp, down;
        mlx::core::array inputNorm, postNorm;
    };

    mlx::core::array hidden(const mlx::core::array &tokens, KVCache &cache) const;
    mlx::core::array apply(const Linear &linear, const mlx::core::array &x) const;
    mlx::core::array head(const mlx::core::array &h) const;

    Qwen2Config m_config;
    Linear m_embed;
    std::optional<Linear> m_lmHead;
    mlx::core::array m_norm;
    std::vector<Layer> m_layers;
};
