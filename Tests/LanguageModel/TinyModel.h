#pragma once

#include <QString>

#include <optional>

// Writes a tiny random Qwen2-shaped model in MLX format into a folder: config.json,
// generation_config.json, tokenizer.json (byte-level BPE with a few merges and the ChatML
// special tokens) and model.safetensors with 4-bit quantized weights.
namespace TinyModel {

struct Shape
{
    int hidden = 64;
    int layers = 2;
    int heads = 4;
    int kvHeads = 2;
    int intermediate = 128;
    int vocabulary = 320;
    int groupSize = 32;
    int bits = 4;
};

// The merges, in rank order, that tokenizer.json holds.
QStringList merges();
// With alwaysAnswers, the weights are planted instead of random: every projection and bias
// is zero and every embedding the same vector, so the last hidden state never changes, and
// the output head (untied) is zero except for that token's row, which wins by a wide
// margin even when sampling. The model then answers that token at every step.
void write(const QString &folder, const Shape &shape = {}, unsigned seed = 7, std::optional<int> alwaysAnswers = std::nullopt);
QByteArray tokenizerJson();

} // namespace TinyModel
